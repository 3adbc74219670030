/*
 * Answers questions about applications and windows from fields the test fills in, and reports
 * activations to one observer. Queries take the mutex and return copies, so an answer stays valid
 * when the test changes the fields afterwards. activate() updates the frontmost application and
 * posts the news to the loop given to observeActivations(), so the handler runs there and not on
 * the test's thread. The observation lasts until the returned token is destroyed.
 */
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/Workspace.hpp"
#include "platform/loop/MainLoop.hpp"

namespace muvra::test {

// The desktop's applications and windows as a test sets them. Calls may come from any thread; the test
// changes the fields under `mutex` while a tracker runs (or before it starts).
class FakeWorkspace : public platform::Workspace {
 public:
  // Not recursive: the methods here lock it themselves, so a test must release it before it calls
  // activate() or observed().
  std::mutex mutex;
  std::optional<platform::RunningApplication> frontmost;
  std::map<int32_t, platform::RunningApplication> applications;
  std::set<int32_t> terminated;
  std::map<uint32_t, platform::WorkspaceWindow> windows;
  // The windows above a window; a window without an entry here has none.
  std::map<uint32_t, std::vector<platform::WorkspaceWindow>> windowsAboveOf;

  std::optional<platform::RunningApplication> frontmostApplication() override {
    std::lock_guard lock(mutex);
    return frontmost;
  }
  std::optional<platform::RunningApplication> application(int32_t pid) override {
    std::lock_guard lock(mutex);
    auto found = applications.find(pid);
    if (found == applications.end()) return std::nullopt;
    return found->second;
  }
  bool isTerminated(int32_t pid) override {
    std::lock_guard lock(mutex);
    return terminated.contains(pid);
  }

  std::unique_ptr<Observation> observeActivations(platform::MainLoop& loop,
                                                  ActivationHandler activated) override {
    std::lock_guard lock(mutex);
    // There is one slot, so a later observation replaces the earlier one, which then hears of no
    // further activations.
    observer_ = std::make_shared<Observer>(Observer{&loop, std::move(activated)});
    return std::make_unique<Token>(*this, observer_);
  }

  // Activates an application as the window manager would: its observer hears of it on its loop.
  void activate(const platform::RunningApplication& app) {
    std::shared_ptr<Observer> observer;
    {
      std::lock_guard lock(mutex);
      // Changes only this field; a test that also looks the application up by process id must add
      // it to `applications` itself.
      frontmost = app;
      observer = observer_;
    }
    // Posted after the mutex is released. The task holds its own share of the observer, so the
    // handler still exists if the token is destroyed before the loop gets to it.
    if (observer) observer->loop->post([observer, app] { observer->handler(app); });
  }

  bool observed() {
    std::lock_guard lock(mutex);
    return observer_ != nullptr;
  }

  std::optional<platform::WorkspaceWindow> window(uint32_t number) override {
    std::lock_guard lock(mutex);
    auto found = windows.find(number);
    if (found == windows.end()) return std::nullopt;
    return found->second;
  }
  std::optional<std::vector<platform::WorkspaceWindow>> windowsAbove(uint32_t number) override {
    std::lock_guard lock(mutex);
    // An unknown window has no answer at all, even with an entry in `windowsAboveOf`, while a
    // known window without an entry gets an empty list. Callers can thus tell a closed window from
    // an uncovered one.
    if (!windows.contains(number)) return std::nullopt;
    auto found = windowsAboveOf.find(number);
    if (found == windowsAboveOf.end()) return std::vector<platform::WorkspaceWindow>{};
    return found->second;
  }
  std::optional<platform::WorkspaceWindow> focusedWindow(int32_t) override { return std::nullopt; }
  std::optional<platform::WorkspaceWindow> windowAt(platform::Point) override { return std::nullopt; }
  platform::Point screenOrigin() override { return {}; }

 private:
  struct Observer {
    // Not owned; the loop must outlive the observation, since activate() posts to it.
    platform::MainLoop* loop;
    ActivationHandler handler;
  };

  class Token : public Observation {
   public:
    Token(FakeWorkspace& workspace, std::shared_ptr<Observer> observer)
        : workspace_(workspace), observer_(std::move(observer)) {}
    ~Token() override {
      std::lock_guard lock(workspace_.mutex);
      // Clears the slot only if it still holds this token's observer. When a second observation
      // has replaced the first, destroying the first token leaves the second in place.
      if (workspace_.observer_ == observer_) workspace_.observer_.reset();
    }

   private:
    // A plain reference, used by the destructor, so the token must be destroyed before the
    // workspace.
    FakeWorkspace& workspace_;
    std::shared_ptr<Observer> observer_;
  };

  std::shared_ptr<Observer> observer_;
};

}  // namespace muvra::test
