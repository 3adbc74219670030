/*
 * Turns a fragmented MP4 into a plain one in place. Indexer finds the top-level boxes, reads the
 * tracks from the movie box and collects each track's samples and chunks from the fragments; from
 * these it builds a new movie box with full sample tables. That box is appended to the file, and
 * the old movie box and the fragment headers are then renamed to "free". The media data never
 * moves, so the offsets gathered while reading go into the new tables unchanged. All reading and
 * building comes before the first write, so a file that the parser refuses is left as it was.
 */
#include "platform/media/FragmentedMp4.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/FileDescriptor.hpp"

namespace muvra::platform {

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void fail(const std::string& reason) { throw std::runtime_error(reason); }

[[noreturn]] void failWithErrno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

// Packs the name as Reader::u32() reads it from a file, so types compare as numbers: "moov" is
// 0x6d6f6f76. The name must have at least four characters.
constexpr uint32_t fourcc(std::string_view name) {
  return uint32_t(uint8_t(name[0])) << 24 | uint32_t(uint8_t(name[1])) << 16 |
         uint32_t(uint8_t(name[2])) << 8 | uint32_t(uint8_t(name[3]));
}

// Flags of the fragment boxes (ISO/IEC 14496-12).
constexpr uint32_t kBaseDataOffset = 0x1;
constexpr uint32_t kSampleDescriptionIndex = 0x2;
constexpr uint32_t kDefaultDuration = 0x8;
constexpr uint32_t kDefaultSize = 0x10;
constexpr uint32_t kDefaultFlags = 0x20;
constexpr uint32_t kDefaultBaseIsMoof = 0x20000;
// From here on the bits belong to "trun", those above to "tfhd". They overlap, 0x1 standing for a
// different field in each, so a flag may only be tested against its own box.
constexpr uint32_t kDataOffset = 0x1;
constexpr uint32_t kFirstSampleFlags = 0x4;
constexpr uint32_t kSampleDuration = 0x100;
constexpr uint32_t kSampleSize = 0x200;
constexpr uint32_t kSampleFlags = 0x400;
constexpr uint32_t kCompositionOffset = 0x800;
// A bit in the flags of a sample, not in those of a box.
constexpr uint32_t kNonSyncSample = 0x10000;

// Big-endian reads from a span of bytes, bounds checked.
class Reader {
 public:
  // Keeps a pointer to the bytes without owning them, so the buffer must outlive the reader.
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint64_t read(int bytes) {
    // Compares with what is left instead of adding to the position; position_ never passes size_,
    // so the subtraction cannot wrap.
    if (size_ - position_ < size_t(bytes)) fail("a box ends early");
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | data_[position_++];
    return value;
  }
  uint32_t u32() { return uint32_t(read(4)); }
  uint64_t u64() { return read(8); }
  void skip(size_t bytes) {
    if (size_ - position_ < bytes) fail("a box ends early");
    position_ += bytes;
  }
  size_t position() const { return position_; }
  size_t left() const { return size_ - position_; }
  const uint8_t* here() const { return data_ + position_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

// A box's header: its type, its whole size and the header's own length. `available`: the bytes from
// the box's start to the end of what holds it, where a box of size 0 runs to.
struct BoxHeader {
  uint32_t type = 0;
  uint64_t size = 0;
  size_t length = 0;
};

// The reader must stand at the box's first byte, as its position afterwards is taken for the
// header's length: 8 bytes, or 16 when a size of 1 announces a 64-bit size after the type. The
// size is not checked against the surroundings here; childrenOf() and scanTopLevel() do that.
BoxHeader readBoxHeader(Reader& reader, uint64_t available) {
  BoxHeader header;
  header.size = reader.u32();
  header.type = reader.u32();
  if (header.size == 1) header.size = reader.u64();
  if (header.size == 0) header.size = available;
  header.length = reader.position();
  return header;
}

// A box inside a buffer: its type and where its payload lies.
struct Child {
  uint32_t type = 0;
  size_t start = 0;  // of the header
  size_t payload = 0;
  size_t end = 0;
};

// Offsets in the result count from the start of `data`, not from `from`, so they can be used on
// the whole buffer directly. The boxes must fill the range exactly.
std::vector<Child> childrenOf(const Bytes& data, size_t from, size_t to) {
  std::vector<Child> children;
  while (from < to) {
    if (to - from < 8) fail("a box ends early");
    Reader reader(data.data() + from, to - from);
    const BoxHeader header = readBoxHeader(reader, to - from);
    // A size below the header's length could stop the loop from advancing, and one beyond the
    // range would let a child reach outside its parent.
    if (header.size < header.length || header.size > to - from) fail("a box has an impossible size");
    children.push_back({header.type, from, from + header.length, from + size_t(header.size)});
    from += size_t(header.size);
  }
  return children;
}

// Returns the first match as a copy, so it may be called on a temporary list.
std::optional<Child> find(const std::vector<Child>& children, std::string_view type) {
  for (const Child& child : children)
    if (child.type == fourcc(type)) return child;
  return std::nullopt;
}

// Builds boxes; sizes are filled in when a box is closed.
class Writer {
 public:
  // Returns an offset for close() rather than a pointer, because the buffer moves as it grows. The
  // size stays zero until then.
  size_t open(std::string_view type) {
    const size_t start = out_.size();
    put(0, 4);
    put(fourcc(type), 4);
    return start;
  }
  // The version takes the top byte and the flags the lower three: version 1 with flags 3 gives
  // 0x01000003.
  size_t openFull(std::string_view type, int version, uint32_t flags) {
    const size_t start = open(type);
    put(uint32_t(version) << 24 | (flags & 0xffffff), 4);
    return start;
  }
  // Counts everything written since open(), so a box must be closed after its children and before
  // its next sibling. A full box with one 4-byte field comes to 4 + 4 + 4 + 4 = 16 bytes.
  void close(size_t start) {
    const uint64_t size = out_.size() - start;
    if (size > std::numeric_limits<uint32_t>::max()) fail("the index is too large");
    for (int i = 0; i < 4; ++i) out_[start + i] = uint8_t(size >> (24 - 8 * i));
  }
  // Writes the low `bytes` bytes, highest first, and drops the rest. A negative number cast to
  // uint64_t keeps its two's complement form: -1 in 4 bytes is ff ff ff ff.
  void put(uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out_.push_back(uint8_t(value >> (8 * i)));
  }
  void append(const Bytes& data, size_t from, size_t to) {
    out_.insert(out_.end(), data.begin() + std::ptrdiff_t(from), data.begin() + std::ptrdiff_t(to));
  }
  const Bytes& bytes() const { return out_; }

 private:
  Bytes out_;
};

bool fits32(uint64_t value) { return value <= std::numeric_limits<uint32_t>::max(); }

// Rounds to the nearest unit: 1000 ticks at 48000 are 20.83 ms and become 21 at 1000. The product
// is formed in 128 bits so that it cannot overflow, a result too large for 64 bits is capped, and
// a timescale of 0 gives 0.
uint64_t rescale(uint64_t value, uint32_t from, uint32_t to) {
  if (from == 0) return 0;
  const auto scaled = (static_cast<unsigned __int128>(value) * to + from / 2) / from;
  return scaled > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                       : uint64_t(scaled);
}

// The offset counts from the start of the file; duration and composition offset are in the track's
// timescale.
struct Sample {
  uint64_t offset = 0;
  uint32_t size = 0;
  uint32_t duration = 0;
  int64_t compositionOffset = 0;
  bool sync = true;
  uint32_t description = 1;
};

// One field of the samples as runs of equal values: (count, value).
template <class Field>
auto runsOf(const std::vector<Sample>& samples, Field field) {
  // Only neighbours are merged: durations 1024, 1024, 512, 1024 give (2, 1024), (1, 512), (1,
  // 1024).
  std::vector<std::pair<uint32_t, decltype(field(Sample{}))>> runs;
  for (const Sample& sample : samples) {
    const auto value = field(sample);
    if (!runs.empty() && runs.back().second == value) {
      ++runs.back().first;
    } else {
      runs.emplace_back(1, value);
    }
  }
  return runs;
}

// Samples that lie back to back in the file from `offset` on; readRun() makes one of each run that
// is not empty.
struct Chunk {
  uint64_t offset = 0;
  uint32_t samples = 0;
  uint32_t description = 1;
};

// What a sample takes when its run does not say otherwise. A track's values come from the movie
// box, and each fragment may override them in a copy of its own.
struct Defaults {
  uint32_t description = 1;
  uint32_t duration = 0;
  uint32_t size = 0;
  uint32_t flags = 0;
};

struct Track {
  uint32_t id = 0;
  // Its offsets point into Indexer::movie_.
  Child trak;
  Defaults defaults;  // from "trex"
  uint32_t timescale = 0;
  std::optional<uint64_t> firstDecodeTime;
  // Grows by each sample's duration; the next fragment that states a decoding time has to state
  // this one.
  uint64_t nextDecodeTime = 0;
  std::vector<Sample> samples;
  std::vector<Chunk> chunks;

  uint64_t mediaDuration() const {
    uint64_t total = 0;
    for (const Sample& sample : samples) total += sample.duration;
    return total;
  }

  // Where the last sample shown ends, on the media timeline from the first sample's decoding time.
  uint64_t presentationEnd() const {
    // Samples come in decoding order, so the last one need not be shown last. Three samples of
    // duration 100 with offsets 100, 200 and 0 end at 200, 400 and 300: the result is 400, though
    // their durations add up to 300.
    int64_t decoded = 0;
    int64_t end = 0;
    for (const Sample& sample : samples) {
      end = std::max(end, decoded + sample.compositionOffset + int64_t(sample.duration));
      decoded += sample.duration;
    }
    return uint64_t(end);
  }
};

// The full boxes' version and the times the three header boxes keep.
struct HeaderTimes {
  int version = 0;
  uint32_t flags = 0;
  uint64_t created = 0;
  uint64_t modified = 0;
};

// Leaves the reader at the field after the times, which is the timescale in "mvhd" and "mdhd" and
// the track's id in "tkhd"; the callers go on reading from there. Version 1 stores 64-bit times.
HeaderTimes readHeaderTimes(Reader& reader) {
  HeaderTimes times;
  const uint32_t versionAndFlags = reader.u32();
  times.version = int(versionAndFlags >> 24);
  times.flags = versionAndFlags & 0xffffff;
  const int width = times.version == 1 ? 8 : 4;
  times.created = reader.read(width);
  times.modified = reader.read(width);
  return times;
}

void writeHeaderTimes(Writer& out, const HeaderTimes& times, bool wide) {
  const int width = wide ? 8 : 4;
  out.put(times.created, width);
  out.put(times.modified, width);
}

// Used once: constructed, then run(). The steps of run() depend on their order, each one reading
// members that the earlier ones filled.
class Indexer {
 public:
  explicit Indexer(const std::string& path) : path_(path) {
    file_ = FileDescriptor(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!file_.valid()) failWithErrno("Cannot open " + path);
    struct stat info {};
    if (::fstat(file_.get(), &info) != 0) failWithErrno("Cannot read " + path);
    // The size before anything is appended. It bounds the samples' positions and is also where the
    // new index goes.
    size_ = uint64_t(info.st_size);
  }

  void run() {
    scanTopLevel();
    if (!moov_) fail("the file has no movie box");
    if (moofs_.empty()) fail("the file has no fragments");
    readMovie();
    for (const auto& [offset, size] : moofs_) readFragment(offset, size);
    const Bytes index = buildMovie();

    // The new index goes after the fragments and reaches the disk before anything refers to it.
    writeAt(size_, index.data(), index.size());
    sync();
    static const uint8_t kFree[4] = {'f', 'r', 'e', 'e'};
    // Only the four type bytes behind each size field change. The boxes keep their sizes, so
    // nothing shifts and readers step over them as free space.
    for (const auto& fragment : moofs_) writeAt(fragment.first + 4, kFree, 4);
    writeAt(moov_->first + 4, kFree, 4);
    sync();
  }

 private:
  Bytes readAt(uint64_t offset, uint64_t size) {
    // Keeps a damaged size field from asking for a huge allocation.
    if (size > (uint64_t(1) << 31)) fail("a box is too large");
    Bytes data(size);
    size_t done = 0;
    // pread may deliver less than asked or be interrupted by a signal, so it is repeated until the
    // range is complete. The offset is passed with each call, so no file position has to be kept.
    while (done < size) {
      const ssize_t got = ::pread(file_.get(), data.data() + done, size - done, off_t(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) failWithErrno("Cannot read " + path_);
      if (got == 0) fail("the file ends early");
      done += size_t(got);
    }
    return data;
  }

  void writeAt(uint64_t offset, const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
      const ssize_t put = ::pwrite(file_.get(), data + done, size - done, off_t(offset + done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) failWithErrno("Cannot write " + path_);
      done += size_t(put);
    }
  }

  // fdatasync also brings the grown file size to the disk, without which the appended index could
  // not be read back.
  void sync() {
    if (::fdatasync(file_.get()) != 0) failWithErrno("Cannot write " + path_);
  }

  // Reads just the header of each box and jumps to the next by its size, so media data is not
  // loaded. Sixteen bytes cover a header with a 64-bit size; fewer are read when the file ends
  // sooner.
  void scanTopLevel() {
    uint64_t offset = 0;
    while (offset < size_) {
      if (size_ - offset < 8) fail("the file ends inside a box");
      const Bytes header = readAt(offset, std::min<uint64_t>(16, size_ - offset));
      Reader reader(header.data(), header.size());
      const auto [type, size, length] = readBoxHeader(reader, size_ - offset);
      if (size < length || size > size_ - offset) fail("the file ends inside a box");
      if (type == fourcc("moov")) {
        if (moov_) fail("the file has two movie boxes");
        moov_ = {offset, size};
      } else if (type == fourcc("moof")) {
        moofs_.emplace_back(offset, size);
      } else if (type == fourcc("mfra") || type == fourcc("sidx")) {
        // Such an index refers to the fragments, which are about to be renamed.
        fail("the file has a fragment index already");
      }
      offset += size;
    }
  }

  // movie_ must not change after this: movieBoxes_ and each track's `trak` hold offsets into it,
  // and buildMovie() copies from it. The tracks are stored in the order of their boxes, which
  // buildMovie() relies on.
  void readMovie() {
    movie_ = readAt(moov_->first, moov_->second);
    movieBoxes_ = childrenOf(movie_, childrenStart(movie_, 0), movie_.size());
    const std::optional<Child> mvhd = find(movieBoxes_, "mvhd");
    const std::optional<Child> mvex = find(movieBoxes_, "mvex");
    if (!mvhd || !mvex) fail("the movie box is not that of a fragmented file");
    Reader header(movie_.data() + mvhd->payload, mvhd->end - mvhd->payload);
    readHeaderTimes(header);
    movieTimescale_ = header.u32();

    // Collected by track id before the tracks are read, because "mvex" may stand before or after
    // them in the movie box.
    std::map<uint32_t, Defaults> defaults;
    for (const Child& box : childrenOf(movie_, mvex->payload, mvex->end)) {
      if (box.type != fourcc("trex")) continue;
      Reader trex(movie_.data() + box.payload, box.end - box.payload);
      trex.u32();
      const uint32_t id = trex.u32();
      Defaults& d = defaults[id];
      d.description = trex.u32();
      d.duration = trex.u32();
      d.size = trex.u32();
      d.flags = trex.u32();
    }
    for (const Child& box : movieBoxes_) {
      if (box.type != fourcc("trak")) continue;
      Track track;
      track.trak = box;
      const auto parts = childrenOf(movie_, box.payload, box.end);
      const std::optional<Child> tkhd = find(parts, "tkhd");
      const std::optional<Child> mdia = find(parts, "mdia");
      if (!tkhd || !mdia) fail("a track lacks its header");
      Reader trackHeader(movie_.data() + tkhd->payload, tkhd->end - tkhd->payload);
      readHeaderTimes(trackHeader);
      track.id = trackHeader.u32();
      const std::optional<Child> mdhd = find(childrenOf(movie_, mdia->payload, mdia->end), "mdhd");
      if (!mdhd) fail("a track lacks its media header");
      Reader mediaHeader(movie_.data() + mdhd->payload, mdhd->end - mdhd->payload);
      readHeaderTimes(mediaHeader);
      track.timescale = mediaHeader.u32();
      auto found = defaults.find(track.id);
      if (found == defaults.end()) fail("a track has no fragment defaults");
      track.defaults = found->second;
      tracks_.push_back(std::move(track));
    }
    if (tracks_.empty()) fail("the file has no track");
  }

  // Where the children of a box that starts at `start` begin.
  static size_t childrenStart(const Bytes& data, size_t start) {
    // The header is 8 or 16 bytes long, so the children do not start at a fixed distance.
    Reader reader(data.data() + start, data.size() - start);
    return start + readBoxHeader(reader, data.size() - start).length;
  }

  Track& trackWithId(uint32_t id) {
    for (Track& track : tracks_)
      if (track.id == id) return track;
    fail("a fragment names an unknown track");
  }

  // Each "traf" holds one track's share of the fragment. Its values start from the track's
  // defaults and are overridden for this fragment only.
  void readFragment(uint64_t offset, uint64_t size) {
    const Bytes fragment = readAt(offset, size);
    for (const Child& traf : childrenOf(fragment, childrenStart(fragment, 0), fragment.size())) {
      if (traf.type != fourcc("traf")) continue;
      const auto parts = childrenOf(fragment, traf.payload, traf.end);
      const std::optional<Child> tfhd = find(parts, "tfhd");
      if (!tfhd) fail("a fragment lacks its track header");
      Reader header(fragment.data() + tfhd->payload, tfhd->end - tfhd->payload);
      const uint32_t flags = header.u32() & 0xffffff;
      Track& track = trackWithId(header.u32());
      Defaults defaults = track.defaults;
      // Data offsets count from the start of the "moof" box unless the header gives a base of its
      // own. With neither declared the position would depend on other parts of the fragment, so
      // the file is refused.
      uint64_t base = offset;
      if (flags & kBaseDataOffset) {
        base = header.u64();
      } else if (!(flags & kDefaultBaseIsMoof)) {
        fail("a fragment's data is not placed from its header");
      }
      // The optional fields are stored one after another without gaps, so they must be read in
      // exactly this order.
      if (flags & kSampleDescriptionIndex) defaults.description = header.u32();
      if (flags & kDefaultDuration) defaults.duration = header.u32();
      if (flags & kDefaultSize) defaults.size = header.u32();
      if (flags & kDefaultFlags) defaults.flags = header.u32();

      if (const std::optional<Child> tfdt = find(parts, "tfdt")) {
        Reader time(fragment.data() + tfdt->payload, tfdt->end - tfdt->payload);
        const int version = int(time.u32() >> 24);
        const uint64_t decodeTime = version == 1 ? time.u64() : time.u32();
        // The plain tables hold durations only and cannot express a gap or an overlap. If the
        // samples so far run from 0 to 48000, the next fragment must start at 48000.
        if (track.firstDecodeTime && decodeTime != track.nextDecodeTime)
          fail("the fragments of a track do not follow each other");
        if (!track.firstDecodeTime) track.firstDecodeTime = decodeTime;
        track.nextDecodeTime = decodeTime;
      } else if (!track.firstDecodeTime) {
        track.firstDecodeTime = 0;
      }
      for (const Child& box : parts)
        if (box.type == fourcc("trun")) readRun(fragment, box, base, defaults, track);
    }
  }

  // Adds the run to the track as one chunk and its samples one by one, placing each right behind
  // the one before.
  void readRun(const Bytes& fragment, const Child& box, uint64_t base, const Defaults& defaults,
               Track& track) {
    Reader run(fragment.data() + box.payload, box.end - box.payload);
    const uint32_t versionAndFlags = run.u32();
    const int version = int(versionAndFlags >> 24);
    const uint32_t flags = versionAndFlags & 0xffffff;
    const uint32_t count = run.u32();
    int64_t dataOffset = 0;
    // The cast makes the offset signed, so data may also lie before the base. With a base of 5000
    // and an offset of 808 the first sample starts at 5808.
    if (flags & kDataOffset) dataOffset = int32_t(run.u32());
    std::optional<uint32_t> firstFlags;
    if (flags & kFirstSampleFlags) firstFlags = run.u32();
    // An empty run must not add a chunk, which would stand in the tables with no samples.
    if (count == 0) return;
    const int64_t start = int64_t(base) + dataOffset;
    if (start < 0 || uint64_t(start) >= size_) fail("a fragment's samples lie outside the file");
    uint64_t position = uint64_t(start);
    track.chunks.push_back({position, count, defaults.description});
    for (uint32_t i = 0; i < count; ++i) {
      Sample sample;
      sample.offset = position;
      sample.description = defaults.description;
      // The fields present for each sample follow in the order duration, size, flags, composition
      // offset, and the reads keep to it.
      sample.duration = flags & kSampleDuration ? run.u32() : defaults.duration;
      sample.size = flags & kSampleSize ? run.u32() : defaults.size;
      uint32_t sampleFlags = defaults.flags;
      if (flags & kSampleFlags) sampleFlags = run.u32();
      // Applied after the sample's own flags are read, so that the reader stays in step even when
      // these flags replace them.
      if (i == 0 && firstFlags) sampleFlags = *firstFlags;
      if (flags & kCompositionOffset) {
        const uint32_t raw = run.u32();
        // Version 0 stores the offset unsigned, later ones signed: 0xfffffc00 is 4294966272 in the
        // first case and -1024 in the second.
        sample.compositionOffset = version == 0 ? int64_t(raw) : int64_t(int32_t(raw));
      }
      sample.sync = (sampleFlags & kNonSyncSample) == 0;
      position += sample.size;
      if (position > size_) fail("a fragment's samples lie outside the file");
      track.nextDecodeTime += sample.duration;
      track.samples.push_back(sample);
    }
  }

  // Copies the old movie box child by child in its order, with new headers and tracks. "mvex" is
  // left out, as it would still declare the file fragmented. The durations are worked out first
  // because the movie header needs the longest one.
  Bytes buildMovie() {
    uint64_t movieDuration = 0;
    std::vector<uint64_t> trackDurations;
    for (const Track& track : tracks_) {
      const uint64_t duration = presentedDuration(track);
      trackDurations.push_back(duration);
      movieDuration = std::max(movieDuration, duration);
    }
    Writer out;
    const size_t moov = out.open("moov");
    size_t trackIndex = 0;
    for (const Child& box : movieBoxes_) {
      if (box.type == fourcc("mvhd")) {
        writeTimedHeader(out, "mvhd", box, 1, movieDuration);
      } else if (box.type == fourcc("trak")) {
        // The n-th "trak" box belongs to tracks_[n], since readMovie() filled the list in the same
        // order.
        writeTrack(out, tracks_[trackIndex], trackDurations[trackIndex]);
        ++trackIndex;
      } else if (box.type != fourcc("mvex")) {
        out.append(movie_, box.start, box.end);
      }
    }
    out.close(moov);
    return out.bytes();
  }

  // The edit list of a track, its empty edits kept, each media edit running to the media's end.
  struct Edit {
    uint64_t duration = 0;  // movie timescale
    int64_t mediaTime = 0;
    uint32_t rate = 0x10000;
  };

  // Returns no edits when the track has no edit list and starts at zero. Both presentedDuration()
  // and writeTrack() call this, so the stated duration and the written list agree.
  std::vector<Edit> editsOf(const Track& track) {
    std::vector<Edit> edits;
    const auto parts = childrenOf(movie_, track.trak.payload, track.trak.end);
    // The plain file's samples start at media time zero, the fragments' at their first decode time.
    const uint64_t media = track.presentationEnd();
    const auto shift = int64_t(*track.firstDecodeTime);
    if (const std::optional<Child> edts = find(parts, "edts")) {
      if (const std::optional<Child> elst = find(childrenOf(movie_, edts->payload, edts->end), "elst")) {
        Reader list(movie_.data() + elst->payload, elst->end - elst->payload);
        const int version = int(list.u32() >> 24);
        const uint32_t count = list.u32();
        for (uint32_t i = 0; i < count; ++i) {
          Edit edit;
          edit.duration = version == 1 ? list.u64() : list.u32();
          edit.mediaTime = version == 1 ? int64_t(list.u64()) : int64_t(int32_t(list.u32()));
          edit.rate = list.u32();
          // A negative media time marks an empty edit, whose duration is kept as it is.
          if (edit.mediaTime >= 0) {
            // With a first decode time of 2000, an edit from 2500 now starts at 500. One that
            // skips 1024 ticks of sound ending at 49024 lasts 48000 ticks, which at 48000 a second
            // is 1000 in a movie timescale of 1000.
            edit.mediaTime = std::max<int64_t>(0, edit.mediaTime - shift);
            const auto from = uint64_t(edit.mediaTime);
            edit.duration = rescale(media > from ? media - from : 0, track.timescale, movieTimescale_);
          }
          edits.push_back(edit);
        }
      }
    } else if (shift > 0) {
      // Fragments that start later than the media's zero keep their delay as an empty edit.
      edits.push_back({rescale(uint64_t(shift), track.timescale, movieTimescale_), -1, 0x10000});
      // After the delay this edit shows the media from its start. With both timescales at 1000, a
      // first decode time of 500 gives an empty edit of 500, then the media.
      edits.push_back({rescale(media, track.timescale, movieTimescale_), 0, 0x10000});
    }
    return edits;
  }

  // In the movie's timescale, empty edits included, since a delay is part of the time the track
  // takes up.
  uint64_t presentedDuration(const Track& track) {
    const auto edits = editsOf(track);
    if (edits.empty()) return rescale(track.mediaDuration(), track.timescale, movieTimescale_);
    uint64_t total = 0;
    for (const Edit& edit : edits) total += edit.duration;
    return total;
  }

  // "mvhd" and "mdhd" (times, a timescale), "tkhd" (times, the track's id and a reserved field): the
  // times and `kept` fields as they are, the new duration, then the rest as it is.
  void writeTimedHeader(Writer& out, std::string_view type, const Child& box, int kept, uint64_t duration) {
    Reader in(movie_.data() + box.payload, box.end - box.payload);
    const HeaderTimes times = readHeaderTimes(in);
    // Room for two fields, so `kept` must be 0, 1 or 2.
    uint32_t fields[2] = {};
    for (int i = 0; i < kept; ++i) fields[i] = in.u32();
    // Steps over the old duration, whose width follows from the old version.
    in.read(times.version == 1 ? 8 : 4);
    // The new version depends on the values alone, not on the old version: 64-bit fields are used
    // as soon as one of the three numbers needs them.
    const bool wide = !fits32(duration) || !fits32(times.created) || !fits32(times.modified);
    const size_t start = out.openFull(type, wide ? 1 : 0, times.flags);
    writeHeaderTimes(out, times, wide);
    for (int i = 0; i < kept; ++i) out.put(fields[i], 4);
    out.put(duration, wide ? 8 : 4);
    out.append(movie_, box.payload + in.position(), box.end);
    out.close(start);
  }

  void writeEdits(Writer& out, const std::vector<Edit>& edits) {
    bool wide = false;
    for (const Edit& edit : edits)
      wide = wide || !fits32(edit.duration) || edit.mediaTime > std::numeric_limits<int32_t>::max();
    const size_t edts = out.open("edts");
    const size_t elst = out.openFull("elst", wide ? 1 : 0, 0);
    out.put(edits.size(), 4);
    for (const Edit& edit : edits) {
      out.put(edit.duration, wide ? 8 : 4);
      // The -1 of an empty edit comes out as all one bits in either width.
      out.put(uint64_t(edit.mediaTime), wide ? 8 : 4);
      out.put(edit.rate, 4);
    }
    out.close(elst);
    out.close(edts);
  }

  // Writes the new edit list right behind the track header and leaves the old one out, so the
  // track does not end up with two. `duration` is in the movie's timescale.
  void writeTrack(Writer& out, const Track& track, uint64_t duration) {
    const size_t trak = out.open("trak");
    const auto parts = childrenOf(movie_, track.trak.payload, track.trak.end);
    const auto edits = editsOf(track);
    for (const Child& box : parts) {
      if (box.type == fourcc("tkhd")) {
        writeTimedHeader(out, "tkhd", box, 2, duration);
        if (!edits.empty()) writeEdits(out, edits);
      } else if (box.type == fourcc("mdia")) {
        writeMedia(out, box, track);
      } else if (box.type != fourcc("edts")) {
        out.append(movie_, box.start, box.end);
      }
    }
    out.close(trak);
  }

  void writeMedia(Writer& out, const Child& mdia, const Track& track) {
    const size_t start = out.open("mdia");
    for (const Child& box : childrenOf(movie_, mdia.payload, mdia.end)) {
      if (box.type == fourcc("mdhd")) {
        // In contrast to the track header, this is the sum of the sample durations in the track's
        // own timescale, without edits.
        writeTimedHeader(out, "mdhd", box, 1, track.mediaDuration());
      } else if (box.type == fourcc("minf")) {
        const size_t minf = out.open("minf");
        for (const Child& part : childrenOf(movie_, box.payload, box.end)) {
          // Inside "minf" just the sample table is rebuilt; the other boxes are copied byte for
          // byte.
          if (part.type == fourcc("stbl")) {
            writeSampleTable(out, part, track);
          } else {
            out.append(movie_, part.start, part.end);
          }
        }
        out.close(minf);
      } else {
        out.append(movie_, box.start, box.end);
      }
    }
    out.close(start);
  }

  // Takes only the sample description from the old table and builds the rest from the samples and
  // chunks that the fragments gave.
  void writeSampleTable(Writer& out, const Child& stbl, const Track& track) {
    const std::optional<Child> stsd = find(childrenOf(movie_, stbl.payload, stbl.end), "stsd");
    if (!stsd) fail("a track lacks its sample description");
    const auto& samples = track.samples;
    const size_t table = out.open("stbl");
    out.append(movie_, stsd->start, stsd->end);

    // Decoding times, as runs of equal durations.
    const auto runs = runsOf(samples, [](const Sample& s) { return s.duration; });
    size_t box = out.openFull("stts", 0, 0);
    out.put(runs.size(), 4);
    for (const auto& [count, duration] : runs) {
      out.put(count, 4);
      out.put(duration, 4);
    }
    out.close(box);

    const bool anyOffset =
        std::any_of(samples.begin(), samples.end(), [](const Sample& s) { return s.compositionOffset != 0; });
    // Left out when every offset is zero, which is what a missing box means.
    if (anyOffset) {
      const bool negative = std::any_of(samples.begin(), samples.end(),
                                        [](const Sample& s) { return s.compositionOffset < 0; });
      const auto offsets = runsOf(samples, [](const Sample& s) { return s.compositionOffset; });
      // Version 1 makes readers take the offsets as signed, which is needed as soon as one is
      // negative.
      box = out.openFull("ctts", negative ? 1 : 0, 0);
      out.put(offsets.size(), 4);
      for (const auto& [count, offset] : offsets) {
        out.put(count, 4);
        out.put(uint64_t(offset), 4);
      }
      out.close(box);
    }

    // Without this box every sample counts as a sync sample, so it is written only if some are
    // not. Numbers start at 1: sync samples at indices 0 and 30 are listed as 1 and 31.
    if (!std::all_of(samples.begin(), samples.end(), [](const Sample& s) { return s.sync; })) {
      std::vector<uint32_t> sync;
      for (size_t i = 0; i < samples.size(); ++i)
        if (samples[i].sync) sync.push_back(uint32_t(i + 1));
      box = out.openFull("stss", 0, 0);
      out.put(sync.size(), 4);
      for (uint32_t number : sync) out.put(number, 4);
      out.close(box);
    }

    // A run goes on until the next entry's first chunk. Chunks of 30, 30 and 12 samples with the
    // same description give (1, 30) and (3, 12).
    std::vector<std::pair<uint32_t, const Chunk*>> perChunk;  // first chunk number of each run
    for (size_t i = 0; i < track.chunks.size(); ++i) {
      const Chunk& chunk = track.chunks[i];
      if (perChunk.empty() || perChunk.back().second->samples != chunk.samples ||
          perChunk.back().second->description != chunk.description) {
        // The pointer stays valid because the track's chunks no longer change while the tables are
        // written.
        perChunk.emplace_back(uint32_t(i + 1), &chunk);
      }
    }
    box = out.openFull("stsc", 0, 0);
    out.put(perChunk.size(), 4);
    for (const auto& [first, chunk] : perChunk) {
      out.put(first, 4);
      out.put(chunk->samples, 4);
      out.put(chunk->description, 4);
    }
    out.close(box);

    const bool sameSize = std::all_of(samples.begin(), samples.end(),
                                      [&](const Sample& s) { return s.size == samples.front().size; });
    box = out.openFull("stsz", 0, 0);
    // One size stands for all samples and no list follows. With no samples the other branch writes
    // a count of 0 and front() is not touched.
    if (sameSize && !samples.empty()) {
      out.put(samples.front().size, 4);
      out.put(samples.size(), 4);
    } else {
      out.put(0, 4);
      out.put(samples.size(), 4);
      for (const Sample& sample : samples) out.put(sample.size, 4);
    }
    out.close(box);

    // A single chunk that starts beyond 32 bits moves the whole table to 64-bit offsets. They
    // count from the start of the file and still hold, as the index is added behind the data.
    const bool wide = std::any_of(track.chunks.begin(), track.chunks.end(),
                                  [](const Chunk& c) { return !fits32(c.offset); });
    box = out.openFull(wide ? "co64" : "stco", 0, 0);
    out.put(track.chunks.size(), 4);
    for (const Chunk& chunk : track.chunks) out.put(chunk.offset, wide ? 8 : 4);
    out.close(box);
    out.close(table);
  }

  std::string path_;
  FileDescriptor file_;
  uint64_t size_ = 0;
  std::optional<std::pair<uint64_t, uint64_t>> moov_;  // offset, size
  std::vector<std::pair<uint64_t, uint64_t>> moofs_;
  Bytes movie_;
  std::vector<Child> movieBoxes_;
  uint32_t movieTimescale_ = 1000;
  std::vector<Track> tracks_;
};

}  // namespace

// Changes the file in place, so nothing else should be writing to it; FfmpegMediaWriter calls this
// after closing its output. Failures are thrown to the caller.
void indexFragmentedMp4(const std::string& path) { Indexer(path).run(); }

}  // namespace muvra::platform
