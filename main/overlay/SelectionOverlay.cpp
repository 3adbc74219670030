/*
 * Asks the user for a capture target through one panel per screen and answers it to a thread that
 * waits for it. select opens the desktop connection, posts the run to the main loop and blocks on
 * a future. On the loop, show builds the panels, and keys, view callbacks, the preset timer and
 * cancels all lead to end. finishWith then takes the callbacks, so the first ending wins and later
 * ones find finish_ empty. Teardown and the answer follow in a separate loop task.
 */
#include "overlay/SelectionOverlay.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <stdexcept>

#include "base/Timeout.hpp"
#include "overlay/SelectionView.hpp"
#include "platform/HostClock.hpp"

namespace muvra {

using platform::OverlayKey;
using platform::Point;
using platform::Rect;

SelectionOverlay::SelectionOverlay(SelectJob job, std::unique_ptr<platform::OverlayDesktop> desktop)
    : SelectionOverlay(std::move(job), std::move(desktop), Platform{}) {}

SelectionOverlay::SelectionOverlay(SelectJob job, std::unique_ptr<platform::OverlayDesktop> desktop,
                                   Platform platform)
    : job_(std::move(job)), platform_(std::move(platform)), desktop_(std::move(desktop)) {
  if (!platform_.loop) platform_.loop = &platform::MainLoop::main();
  if (!platform_.listWindows) platform_.listWindows = WindowList::list;
  if (!platform_.clock) platform_.clock = platform::hostTimeSeconds;
  // The context holds only a raw pointer to the desktop, which desktop_ owns, so release clears it
  // when the desktop goes.
  context_ = std::make_shared<OverlayContext>(*platform_.loop, platform_.clock, desktop_.get());
}

SelectionOverlay::~SelectionOverlay() {
  // Timers close before the panels go, so no animation step or preset can fire into a window being
  // destroyed.
  context_->timers.close();
  windows_.clear();
}

std::optional<CaptureTarget> SelectionOverlay::select(const SelectJob& job, std::stop_token cancel) {
  return select(job, Platform{}, std::move(cancel));
}

std::optional<CaptureTarget> SelectionOverlay::select(const SelectJob& job, Platform platform,
                                                      std::stop_token cancel) {
  if (cancel.stop_requested()) return std::nullopt;
  if (!platform.loop) platform.loop = &platform::MainLoop::main();
  if (!platform.openDesktop) platform.openDesktop = platform::openOverlayDesktop;
  // Connected off the main loop and under a limit: a display server that never answers must not hold
  // the loop, which the trackers of a recording share.
  auto open = platform.openDesktop;
  // The desktop is move-only. Behind a shared_ptr it can be captured by a copyable lambda and
  // still be moved out inside the task, where captures are const.
  auto desktop = std::make_shared<std::unique_ptr<platform::OverlayDesktop>>(
      withTimeout<std::unique_ptr<platform::OverlayDesktop>>(connectTimeout, "The display server", open));

  auto answer = std::make_shared<std::promise<std::optional<CaptureTarget>>>();
  auto future = answer->get_future();
  // The run on the loop, for a cancel that comes while it is up; touched on the loop only.
  auto running = std::make_shared<std::weak_ptr<SelectionOverlay>>();
  platform.loop->post([job, platform, desktop, answer, running, cancel] {
    try {
      auto overlay = std::make_shared<SelectionOverlay>(job, std::move(*desktop), platform);
      overlay->run([answer](std::optional<CaptureTarget> target) { answer->set_value(std::move(target)); },
                   [answer](const std::string& reason) {
                     answer->set_exception(std::make_exception_ptr(std::runtime_error(reason)));
                   });
      *running = overlay;
      // A cancel asked for before the run was up finds it here.
      if (cancel.stop_requested()) overlay->end(std::nullopt);
    } catch (...) {
      answer->set_exception(std::current_exception());
    }
  });
  // The callback runs on whichever thread requests the stop, or right here if the stop came
  // already, so it only posts. The weak pointer makes a cancel after the run's release do nothing.
  std::stop_callback onCancel(cancel, [loop = platform.loop, running] {
    loop->post([running] {
      if (auto overlay = running->lock()) overlay->end(std::nullopt);
    });
  });
  // Blocks until the loop has run the tasks above, so calling this on the loop's own thread would
  // deadlock. A failed run is rethrown here as an exception.
  return future.get();
}

void SelectionOverlay::run(Finish finish, Fail fail) {
  finish_ = std::move(finish);
  fail_ = std::move(fail);
  // The run owns itself until release, since select keeps only a weak pointer to it. The object
  // must therefore already be held by a shared_ptr.
  keepAlive_ = shared_from_this();
  try {
    show();
  } catch (const std::exception& error) {
    // Panels shown before the error are taken down like those of a normal ending, and the failure
    // reaches the caller from a later loop task.
    finishWith(std::nullopt, std::string(error.what()));
  }
}

void SelectionOverlay::show() {
  // The callbacks below are held by objects this run owns, so strong pointers in them would form a
  // cycle.
  std::weak_ptr<SelectionOverlay> weak = weak_from_this();
  desktop_->start(context_->loop, platform::OverlayDesktop::Handlers{
                                      [weak](const OverlayKey& key) {
                                        if (auto self = weak.lock()) self->handleKey(key);
                                      },
                                      [weak](const std::string& reason) {
                                        auto self = weak.lock();
                                        if (self && self->finish_) self->finishWith(std::nullopt, reason);
                                      },
                                  });

  if (job_.mode == "window") candidates_ = platform_.listWindows();

  screens_ = overlayScreens(desktop_->screens());
  Point quartz = desktop_->mouseLocation();
  double h = screens_.empty() ? 0 : screens_.front().frame.height;
  // The pointer comes with y down and the screens have y up. With a first screen 900 points high,
  // y 100 becomes 800.
  Point mouse{quartz.x, h - quartz.y};
  auto start = startingArea(mouse);

  const std::string action = job_.action.value_or("Capture");
  for (const OverlayScreen& screen : screens_) {
    auto view = std::make_shared<SelectionView>(
        context_, screen, job_.mode, action, candidates_,
        [weak](std::optional<uint32_t> windowId) {
          if (auto self = weak.lock()) self->pick(windowId);
        },
        [weak](std::optional<CaptureTarget> target) {
          if (auto self = weak.lock()) self->end(std::move(target));
        });
    if (job_.mode == "area" && start && displayID(screen) == start->displayId) {
      const double w = screen.frame.width;
      const double hh = screen.frame.height;
      Rect rect = defaultArea({w, hh});
      if (start->rect) {
        const CaptureTarget::Rect& r = *start->rect;
        // The size is capped to the screen first, then the origin is moved so that the area stays
        // inside. On a screen 1440 wide, an area 300 wide at x 1300 moves to 1140, and x -20
        // becomes 0. If either capped side is below the minimum, the default area stays.
        double cw = std::min(r.width, w);
        double ch = std::min(r.height, hh);
        if (cw >= SelectionView::minimumArea && ch >= SelectionView::minimumArea) {
          rect = Rect{std::min(w - cw, std::max(r.x, 0.0)), std::min(hh - ch, std::max(r.y, 0.0)), cw, ch};
        }
      }
      view->setArea(rect);
    }
    auto window = std::make_unique<OverlayWindow>(context_, screen, view);
    // Transparent before it is ordered front, so the panel never flashes at full opacity ahead of
    // the fade.
    window->setAlphaValue(0);
    window->orderFrontRegardless();
    window->fadeAlpha(1, 0.18, TimingCurve::easeOut());
    windows_.push_back(std::move(window));
  }
  // The keyboard came with the desktop's start: every key reaches the run whichever panel the pointer
  // is over, so no panel needs to be made the key window.

  if (job_.preset) {
    // Any earlier ending closes the timers, which drops this answer.
    context_->timers.add(presetDelay, false, [weak, preset = *job_.preset] {
      if (auto self = weak.lock()) self->end(preset);
    });
  }
}

std::optional<SelectionOverlay::StartingArea> SelectionOverlay::startingArea(Point mouse) const {
  // A preset hides the last area even when it is unusable here, for instance because its display
  // is gone. The pointer's screen is then the next choice.
  const std::optional<CaptureTarget>& t = job_.preset ? job_.preset : job_.lastArea;
  if (t && t->kind == "area" && t->displayId && t->rect) {
    for (const OverlayScreen& screen : screens_) {
      if (displayID(screen) == *t->displayId) return StartingArea{*t->displayId, t->rect};
    }
  }
  for (const OverlayScreen& screen : screens_) {
    if (contains(screen.frame, mouse)) return StartingArea{displayID(screen), std::nullopt};
  }
  // The first screen is the main one here.
  if (!screens_.empty()) return StartingArea{displayID(screens_.front()), std::nullopt};
  return std::nullopt;
}

bool SelectionOverlay::handleKey(const OverlayKey& key) {
  if (!finish_) return false;
  switch (key.keyCode) {
    case OverlayKey::returnKey:
    case OverlayKey::keypadEnter:
      if (picked_) {
        end(CaptureTarget{"window", std::nullopt, picked_->id, std::nullopt});
      } else {
        // The first view with a target answers. With none, the key counts as handled and the run
        // goes on. end leaves windows_ filled until the posted release, so this loop stays valid.
        for (const auto& window : windows_) {
          if (auto target = window->selectionView().currentTarget()) {
            end(target);
            break;
          }
        }
      }
      return true;
    case OverlayKey::tab: {
      if (job_.mode != "window") return false;
      const size_t n = candidates_.size();
      if (n == 0) return true;
      const bool shift = (key.modifierFlags & OverlayKey::shiftFlag) != 0;
      std::optional<size_t> current;
      if (picked_) {
        for (size_t i = 0; i < n; ++i) {
          if (candidates_[i].id == picked_->id) {
            current = i;
            break;
          }
        }
      }
      // Adding n before subtracting keeps the unsigned index from wrapping below zero: with 3
      // candidates, shift from 0 gives (0 + 3 - 1) % 3 = 2. With nothing picked, tab starts at the
      // first and shift-tab at the last.
      size_t next = current ? (shift ? (*current + n - 1) % n : (*current + 1) % n) : (shift ? n - 1 : 0);
      pick(candidates_[next].id);
      return true;
    }
    case OverlayKey::escape:
      end(std::nullopt);
      return true;
    default:
      return false;
  }
}

// An id that is not among the candidates clears the pick, just as no id does.
void SelectionOverlay::pick(std::optional<uint32_t> windowId) {
  picked_.reset();
  if (windowId) {
    for (const auto& candidate : candidates_) {
      if (candidate.id == *windowId) {
        picked_ = candidate;
        break;
      }
    }
  }
  std::optional<uint32_t> display = picked_ ? displayID(picked_->frame, screens_) : std::nullopt;
  for (const auto& window : windows_) {
    SelectionView& view = window->selectionView();
    // Every view learns of the pick, but the flag is true only on the picked window's display, so
    // a window spanning two screens belongs to one of them.
    view.show(picked_, display && *display == view.displayID());
  }
}

void SelectionOverlay::end(std::optional<CaptureTarget> target) {
  if (!finish_) return;
  finishWith(std::move(target), std::nullopt);
}

// Ends the run now: nothing of it fires any more, the keyboard is given back and the panels leave the
// screen. The panels and the connection themselves go in a task of their own, since the event that
// ended the run may be one of theirs still being handled; the answer follows them.
void SelectionOverlay::finishWith(std::optional<CaptureTarget> target, std::optional<std::string> failure) {
  Finish finish = std::move(finish_);
  Fail fail = std::move(fail_);
  // A moved-from std::function has an unspecified value, so the explicit reset is what makes the
  // finish_ checks reliable.
  finish_ = nullptr;
  fail_ = nullptr;
  context_->timers.close();
  desktop_->stop();
  for (const auto& window : windows_) window->orderOut();
  // The captured pointer keeps the object alive through the task after release drops keepAlive_.
  context_->loop.post([self = shared_from_this(), finish = std::move(finish), fail = std::move(fail),
                       target = std::move(target), failure = std::move(failure)] {
    self->release();
    if (failure) {
      if (fail) fail(*failure);
    } else if (finish) {
      finish(target);
    }
  });
}

void SelectionOverlay::release() {
  // Panels go before the desktop that made them.
  windows_.clear();
  desktop_.reset();
  context_->desktop = nullptr;
  keepAlive_.reset();
}

}  // namespace muvra
