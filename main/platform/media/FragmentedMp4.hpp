#pragma once

#include <string>

namespace muvra::platform {

// Gives a fragmented MPEG-4 file, as libavformat's muxer writes it (an empty "moov", then "moof" and
// "mdat" pairs with fragment-relative data offsets), the full index of a plain file, in place: a "moov"
// with every sample's time, size and position is appended, then the fragment headers and the first
// "moov" become "free" boxes. The samples stay where they are, so this costs a few bytes a fragment
// whatever the file's size.
//
// At every step the file stays readable: it is a fragmented file with a second "moov" that readers
// skip until the first one is freed; only while the fragment headers are being freed (a few writes)
// would an abrupt end hide the fragments already freed. Throws std::runtime_error with the reason when
// the file is not such a fragmented file or cannot be changed; it is then left as it was, or readable
// as a fragmented file.
void indexFragmentedMp4(const std::string& path);

}  // namespace muvra::platform
