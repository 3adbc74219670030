/*
 * Decodes JSON into a timeline first, then rewrites its relative piece and still paths in place.
 */
#include "fuzz/JobFuzz.hpp"

namespace muvra::fuzz {

namespace {

void inMediaFolder(std::string& path) {
  // Absolute paths stay as given; an empty one becomes the folder with a trailing slash.
  if (!path.starts_with('/')) path = std::string(MUVRA_FUZZ_MEDIA) + "/" + path;
}

}  // namespace

SourceSpec mediaTimeline(std::string_view json) {
  SourceSpec spec = SourceSpec::decode(decode::parse(json));
  for (SourcePiece& piece : spec.pieces) {
    inMediaFolder(piece.path);
    if (piece.image) inMediaFolder(*piece.image);
  }
  return spec;
}

}  // namespace muvra::fuzz
