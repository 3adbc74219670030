#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "capture/CursorTracker.hpp"
#include "capture/EventTracker.hpp"
#include "capture/UnfinishedFile.hpp"

namespace muvra {

// Keeps "cursor.json" and "events.json" of a recording in progress on disk, each replaced whole every
// few seconds, so that a recording that ends abruptly (a killed process, a crash) keeps its pointer and
// its events up to the last few seconds. Rewriting a growing file costs more as it grows: the pause
// between two writes is at least a multiple of the time the last one took. The stop writes the final
// files once this is gone.
class SideFiles {
 public:
  static constexpr std::chrono::seconds shortestPause{2};

  SideFiles(std::filesystem::path folder, std::shared_ptr<CursorTracker> cursor,
            std::shared_ptr<EventTracker> events);
  // Stops writing; a write in progress is finished first.
  ~SideFiles();
  SideFiles(const SideFiles&) = delete;
  SideFiles& operator=(const SideFiles&) = delete;

 private:
  void run();
  void writeNow();

  std::filesystem::path folder_;
  std::shared_ptr<CursorTracker> cursor_;
  std::shared_ptr<EventTracker> events_;
  WriteFailureReport cursorFailure_;
  WriteFailureReport eventsFailure_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace muvra
