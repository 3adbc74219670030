#pragma once

#include <cstddef>
#include <cstdint>

// Large picture buffers on the system's huge pages where it offers them.
namespace muvra::platform {

// Asks for huge pages under the whole 2 MiB pages of a block not yet touched: a 4K frame is some 8000
// ordinary pages, each a page fault when first written (costly on virtual machines), against 16 huge ones.
// Does nothing for a smaller block or where the system has no such pages.
void adviseHugePages(void* data, std::size_t bytes);

// Zeroed memory of its own mapping, with huge pages advised: the system clears the pages as it hands
// them out, so a large buffer is not cleared twice. Null when the system has no memory for it.
std::uint8_t* mapZeroed(std::size_t bytes);
// Gives back a block of mapZeroed(bytes).
void unmapZeroed(std::uint8_t* data, std::size_t bytes);

}  // namespace muvra::platform
