#include "capture/SideFiles.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/Output.hpp"
#include "platform/files/ReplacedFile.hpp"

namespace muvra {

namespace {

// Writing may take at most this share of the time.
constexpr int kPauseToWrite = 50;

}  // namespace

SideFiles::SideFiles(std::filesystem::path folder, std::shared_ptr<CursorTracker> cursor,
                     std::shared_ptr<EventTracker> events)
    : folder_(std::move(folder)), cursor_(std::move(cursor)), events_(std::move(events)) {
  thread_ = std::thread([this] { run(); });
}

SideFiles::~SideFiles() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, or the thread could test the flag, miss the wake-up and sleep out its
    // pause.
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void SideFiles::run() {
  std::chrono::steady_clock::duration pause = shortestPause;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (wake_.wait_for(lock, pause, [this] { return stopping_; })) return;
    }
    const auto began = std::chrono::steady_clock::now();
    writeNow();
    const auto took = std::chrono::steady_clock::now() - began;
    // A write of 100 ms gives a pause of 5 s; one of 20 ms would give 1 s and gets 2 s.
    pause = std::max<std::chrono::steady_clock::duration>(shortestPause, took * kPauseToWrite);
  }
}

void SideFiles::writeNow() {
  // Each file as it was last written stays whole; the failure is told once a file and recording, since
  // a full disk would say it every time.
  const auto keep = [&](const char* name, WriteFailureReport& failure, const std::string& text) {
    try {
      platform::writeReplacing((folder_ / name).string(), text);
    } catch (const std::exception& error) {
      failure.report(std::string("Cannot write ") + name + ": " + error.what());
    }
  };
  keep("cursor.json", cursorFailure_, CursorTracker::encode(cursor_->samples()));
  if (auto events = events_->recorded())
    keep("events.json", eventsFailure_, EventTracker::encode(std::move(*events)));
}

}  // namespace muvra
