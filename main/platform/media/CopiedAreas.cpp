/*
 * Keeps a short list of buffers, each with the areas copied into it and the picture they came
 * from. A writer asks holds before copying, reports copied after it, and reports other drawing
 * through written. One mutex guards both lists, and find relies on its caller holding it.
 */
#include "platform/media/CopiedAreas.hpp"

#include <algorithm>

namespace muvra::platform {

CopiedAreas::Held* CopiedAreas::find(const std::uint8_t* buffer) {
  const auto it = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.buffer == buffer; });
  return it == held_.end() ? nullptr : &*it;
}

void CopiedAreas::fresh(const std::uint8_t* buffer) {
  std::lock_guard lock(mutex_);
  std::erase_if(held_, [&](const Held& h) { return h.buffer == buffer; });
}

bool CopiedAreas::holds(const std::uint8_t* buffer, std::uint64_t from, const PixelRect& area) {
  std::lock_guard lock(mutex_);
  const Held* held = find(buffer);
  // Only the identical area counts: a copy of 100 x 100 pixels does not answer for the 50 x 50
  // inside it.
  return held && std::find(held->copies.begin(), held->copies.end(), Copy{from, area}) != held->copies.end();
}

void CopiedAreas::copied(const std::uint8_t* buffer, std::uint64_t from, const PixelRect& area) {
  std::lock_guard lock(mutex_);
  Held* held = find(buffer);
  if (!held) {
    held_.push_front({buffer, {}});
    // A 33rd buffer pushes out the one added longest ago.
    if (held_.size() > kBuffers) held_.pop_back();
    held = &held_.front();
  }
  held->copies.push_back({from, area});
  if (std::find(sources_.begin(), sources_.end(), from) == sources_.end()) sources_.push_back(from);
}

void CopiedAreas::written(const std::uint8_t* buffer, std::uint64_t picture, const PixelRect& area) {
  std::lock_guard lock(mutex_);
  // One shared pixel is enough to drop a whole copy.
  const auto meets = [&](const Copy& copy) { return !copy.area.intersected(area).empty(); };
  if (Held* held = find(buffer)) std::erase_if(held->copies, meets);
  // A picture copied from that changes: its copies no longer hold what it holds.
  if (std::find(sources_.begin(), sources_.end(), picture) == sources_.end()) return;
  for (Held& held : held_)
    std::erase_if(held.copies, [&](const Copy& copy) { return copy.from == picture && meets(copy); });
}

}  // namespace muvra::platform
