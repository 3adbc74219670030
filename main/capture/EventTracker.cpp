/*
 * Turns window switches and clicks during a recording into a time-ordered JSON log. The loop
 * thread stamps each occurrence with recording time and queues the slow accessibility work on a
 * serial queue, which later appends window events. Clicks are appended at once as placeholders and
 * looked up afterwards by their index. The two threads share the event list, the one pending check
 * and the finished flag under one lock. A stop ends watching, lets the queue drain for a limited
 * time, takes the events, writes them, and then has applications switched back.
 */
#include "capture/EventTracker.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/Output.hpp"
#include "base/Timeout.hpp"
#include "base/Utf8.hpp"
#include "capture/Screens.hpp"
#include "platform/HostClock.hpp"
#include "platform/files/ReplacedFile.hpp"

namespace muvra {

using platform::Point;
using platform::Rect;
using platform::RunningApplication;

namespace {

constexpr const char* queueName = "muvra.recorder.events";

// Whether two rectangles share some area; rectangles that only touch do not.
bool intersects(const Rect& first, const Rect& second) {
  Rect a = Screens::standardised(first);
  Rect b = Screens::standardised(second);
  // The strict comparison also makes an empty rectangle intersect nothing: with zero width at x 50
  // the test is 50 < 50. With the default frame, which is empty, no window event is recorded.
  return std::max(a.x, b.x) < std::min(a.x + a.width, b.x + b.width) &&
         std::max(a.y, b.y) < std::min(a.y + a.height, b.y + b.height);
}

// Equal within one point on each of x, y, width and height.
bool sameBounds(const Rect& first, const Rect& second) {
  Rect a = Screens::standardised(first);
  Rect b = Screens::standardised(second);
  return std::abs(a.x - b.x) <= 1 && std::abs(a.y - b.y) <= 1 && std::abs(a.width - b.width) <= 1 &&
         std::abs(a.height - b.height) <= 1;
}

void appendString(std::string& out, std::string_view raw) { appendJsonString(out, raw, false); }

}  // namespace

EventTracker::Event EventTracker::Event::window(int64_t t, std::string app, std::string title) {
  Event event;
  event.kind = Kind::window;
  event.t = t;
  event.app = std::move(app);
  event.title = std::move(title);
  return event;
}

EventTracker::Event EventTracker::Event::click(int64_t t, std::string role, std::string label, bool guarded) {
  Event event;
  event.kind = Kind::click;
  event.t = t;
  event.role = std::move(role);
  event.label = std::move(label);
  event.guarded = guarded;
  return event;
}

std::shared_ptr<EventTracker> EventTracker::create(PauseClock& pauses) { return create(pauses, Platform{}); }

std::shared_ptr<EventTracker> EventTracker::create(PauseClock& pauses, Platform platform) {
  // The constructor is private, so std::make_shared cannot reach it. The shared owner must exist
  // before start(), which calls shared_from_this().
  return std::shared_ptr<EventTracker>(new EventTracker(pauses, std::move(platform)));
}

EventTracker::EventTracker(PauseClock& pauses, Platform platform)
    : pauses_(pauses),
      accessibility_(platform.accessibility ? std::move(platform.accessibility)
                                            : platform::AccessibilityService::slot().get()),
      workspace_(platform.workspace ? std::move(platform.workspace) : platform::Workspace::slot().get()),
      input_(platform.input ? std::move(platform.input) : platform::InputMonitor::slot().get()),
      loop_(platform.loop ? *platform.loop : platform::MainLoop::main()),
      clock_(platform.clock ? std::move(platform.clock) : std::function<double()>(platform::hostTimeSeconds)),
      axQueue_(std::make_unique<platform::SerialQueue>(queueName)) {}

EventTracker::~EventTracker() {
  if (timer_) loop_.cancelTimer(*timer_);
  activationObserver_.reset();
  // The last work of the queue can hold the last reference; a queue cannot join its own thread, so
  // another one ends it.
  if (axQueue_ && axQueue_->isQueueThread()) std::thread([queue = std::move(axQueue_)] {}).detach();
}

std::optional<int64_t> EventTracker::eventTime(double hostTime) const {
  auto recorded = pauses_.map(hostTime);
  if (!recorded) return std::nullopt;
  double ms = std::trunc((*recorded - startedAt_) * 1000);
  // Written as a negation so that NaN also becomes 0, like times before the start.
  if (!(ms > 0)) return 0;
  // Casting a double beyond the int64_t range is undefined, so huge values are capped before the
  // cast.
  if (ms >= 9.2e18) return INT64_MAX;
  return static_cast<int64_t>(ms);
}

void EventTracker::start(double startedAt, Frame frame, std::set<int64_t> ignoredWindows,
                         std::optional<uint32_t> capturedWindow) {
  // Returning before started_ is set is what makes stop() write no file.
  if (!accessibility_->trusted()) return;
  startedAt_ = startedAt;
  if (frame) frame_ = std::move(frame);
  ignoredWindows_ = std::move(ignoredWindows);
  capturedWindow_ = capturedWindow;
  capturedOwner_.reset();
  // The owner is looked up once. If the window list does not know the window, capturedOwner_ stays
  // empty and belongsToCapture() turns down every window for this recording.
  if (capturedWindow_ && *capturedWindow_ != 0) {
    if (auto info = windowInfo(*capturedWindow_)) capturedOwner_ = info->pid;
  }
  // The desktop application is the parent process: its own windows are never recorded.
  ownProcesses_ = {static_cast<int32_t>(::getpid()), static_cast<int32_t>(::getppid())};
  // Set before the check of held_, so a tracker held before its start still writes a file at the
  // stop, with an empty event list.
  started_ = true;
  if (held_) return;
  watching_ = true;

  // Queued ahead of the first window check; the queue is serial, so the timeout is set before that
  // check asks an application anything.
  axQueue_->async(
      [self = shared_from_this()] { self->accessibility_->setMessagingTimeout(messagingTimeout); });
  std::weak_ptr<EventTracker> weak = weak_from_this();
  activationObserver_ = workspace_->observeActivations(loop_, [weak](const RunningApplication& app) {
    if (auto self = weak.lock()) self->scheduleWindowCheck(app, self->clock_());
  });
  timer_ = loop_.addTimer(std::chrono::duration<double>(checkInterval), true, [weak] {
    if (auto self = weak.lock()) self->scheduleWindowCheck(std::nullopt, self->clock_());
  });
  // Without a host time the check is stamped 0, so the window focused at the start opens the log
  // at t 0 instead of waiting a second for the timer.
  scheduleWindowCheck(std::nullopt, std::nullopt);
}

void EventTracker::scheduleWindowCheck(std::optional<RunningApplication> app,
                                       std::optional<double> hostTime) {
  int64_t t = 0;
  if (hostTime) {
    auto at = eventTime(*hostTime);
    if (!at) return;
    t = *at;
  }
  if (!watching_) return;
  if (!app) app = workspace_->frontmostApplication();
  if (!app) return;
  // Accessibility bounds are compared with this region later on the queue, so it is converted to
  // Quartz coordinates here, as it was when the check was scheduled.
  Rect region = Screens::flip(frame_());
  bool wasPending = false;
  {
    std::lock_guard lock(lock_);
    wasPending = pendingCheck_.has_value();
    pendingCheck_ = WindowCheck{std::move(*app), region, t};
  }
  // At most one check waits for the queue; a newer one replaces it.
  if (!wasPending) axQueue_->async([self = shared_from_this()] { self->processWindowCheck(); });
}

void EventTracker::checkWindowNow() { scheduleWindowCheck(std::nullopt, clock_()); }

void EventTracker::hold() {
  // Stays set, so a later start() does not begin watching. Events already recorded are kept for
  // the stop.
  held_ = true;
  stopWatching();
}

void EventTracker::stopWatching() {
  watching_ = false;
  if (timer_) loop_.cancelTimer(*timer_);
  timer_.reset();
  activationObserver_.reset();
}

std::optional<EventTracker::WindowData> EventTracker::windowInfo(int64_t number) {
  // Negative numbers become 0, which means no window, and numbers beyond 32 bits become the
  // largest one instead of wrapping round to some other window's number.
  auto clamped = static_cast<uint32_t>(std::clamp<int64_t>(number, 0, 0xFFFFFFFF));
  if (clamped == 0) return std::nullopt;
  auto window = workspace_->window(clamped);
  if (!window || window->ownerPid == 0) return std::nullopt;
  return WindowData{window->ownerPid, window->bounds};
}

void EventTracker::processWindowCheck() {
  std::optional<WindowCheck> check;
  {
    std::lock_guard lock(lock_);
    if (!finished_) check = std::move(pendingCheck_);
    // A moved-from optional still holds a value. Without the reset scheduleWindowCheck() would
    // take a check for pending and never queue another.
    pendingCheck_.reset();
  }
  if (!check) return;
  int32_t pid = check->app.pid;
  if (ownProcesses_.contains(pid)) return;

  try {
    auto focused = attribute(accessibility_->application(pid), "AXFocusedWindow");
    auto* window = std::get_if<platform::AxElement>(&focused);
    if (!window || !*window) return;
    auto position = attribute(*window, "AXPosition");
    auto size = attribute(*window, "AXSize");
    auto* origin = std::get_if<Point>(&position);
    auto* extent = std::get_if<platform::Size>(&size);
    if (!origin || !extent) return;
    auto titleValue = attribute(*window, "AXTitle");
    auto* title = std::get_if<std::string>(&titleValue);
    Rect bounds{origin->x, origin->y, extent->width, extent->height};

    if (!intersects(bounds, check->frame)) return;
    // The focused element is not matched by window number but by process and bounds, within one
    // point, against what the window list says of each ignored window.
    for (int64_t number : ignoredWindows_) {
      if (number <= 0) continue;
      auto info = windowInfo(std::min<int64_t>(number, 0xFFFFFFFF));
      if (info && info->pid == pid && sameBounds(info->bounds, bounds)) return;
    }
    if (!belongsToCapture(pid, bounds, check->frame)) return;
    exposeTree(check->app);

    std::string app = normalized(check->app.name.value_or(""), labelLimit);
    std::string text = normalized(title ? *title : "", titleLimit);
    auto seen = std::make_pair(app, text);
    // The check repeats every second, so an unchanged pair of application and title adds nothing;
    // returning to an earlier window after another one does.
    if (lastWindow_ == seen) return;
    lastWindow_ = seen;
    std::lock_guard lock(lock_);
    // Tested again because stop() may have taken the events while the accessibility calls were
    // running.
    if (!finished_) events_.push_back(Event::window(check->t, std::move(app), std::move(text)));
  } catch (const NoAnswer&) {
    // An application that does not answer ends its check silently.
  }
}

bool EventTracker::belongsToCapture(int32_t pid, const Rect& window, const Rect& region) {
  // Without a captured window the recording covers a region, and the caller has already tested
  // that the window intersects it.
  if (!capturedWindow_) return true;
  if (!capturedOwner_ || *capturedOwner_ != pid) return false;
  if (!sameBounds(window, region)) return false;
  auto captured = workspace_->window(*capturedWindow_);
  if (!captured || !captured->onScreen) return false;
  auto above = workspace_->windowsAbove(*capturedWindow_);
  // When the order of windows is unknown the check fails, so a window event is left out rather
  // than attributed wrongly.
  if (!above) return false;
  for (const auto& entry : *above) {
    if (entry.layer != 0 || entry.ownerPid == 0) continue;
    // Another window of the same application lies over the captured one: that one has the focus.
    if (entry.ownerPid == pid && sameBounds(entry.bounds, window)) return false;
  }
  return true;
}

void EventTracker::click(Point location, double hostTime) {
  if (!watching_) return;
  auto t = eventTime(hostTime);
  if (!t) return;
  // The top edge of the region counts, the bottom one does not (Cocoa, y up).
  Rect f = Screens::standardised(frame_());
  // For a region with y 100 and height 50, a click at y 150 counts and one at y 100 does not.
  // Horizontally it is the left edge that counts and the right one that does not.
  if (!(f.x <= location.x && location.x < f.x + f.width && f.y < location.y &&
        location.y <= f.y + f.height)) {
    return;
  }
  uint32_t number = input_->windowNumberAt(location);
  if (capturedWindow_ && number != *capturedWindow_) return;
  if (auto info = windowInfo(number); info && ownProcesses_.contains(info->pid)) return;

  size_t index = 0;
  {
    std::lock_guard lock(lock_);
    // Read under the same lock as the append, so the index names this placeholder even if the
    // queue adds a window event next. Sorting waits until encode(), which works on its own vector,
    // so it does not shift indexes.
    index = events_.size();
    // Guarded until labelled: a click whose labelling never finishes is written with guarded true
    // and an empty role and label.
    events_.push_back(Event::click(*t, "", "", true));
  }
  // Cocoa counts y upwards and Quartz downwards from the primary screen's top: with a height of
  // 900, y 700 becomes 200.
  Point quartz{location.x, Screens::primaryHeight() - location.y};
  axQueue_->async([self = shared_from_this(), quartz, index, hostTime, t = *t] {
    self->labelClick(quartz, index, hostTime, t);
  });
}

bool EventTracker::runOnQueue(std::function<void()> work) {
  // The work and the waiting side share ownership of the promise's state, so work that finishes
  // after the timeout still has a valid promise to fulfil.
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> finished = done->get_future().share();
  axQueue_->async([work = std::move(work), done] {
    work();
    done->set_value();
  });
  try {
    withTimeout<bool>(queueLimit, "accessibility queue", [finished] {
      finished.wait();
      return true;
    });
    return true;
  } catch (const TimeoutError&) {
    return false;
  }
}

void EventTracker::stop(const std::filesystem::path& folder, std::chrono::duration<double> loopLimit) {
  // Without the loop, watching stops once it runs again; what was recorded is written now.
  const bool wasStarted = loop_
                              .invokeWithin(loopLimit,
                                            [self = shared_from_this()] {
                                              // Holds the tracker strongly, since a busy loop may
                                              // run this after stop() has returned. In that case
                                              // the answer comes from the atomic started_ instead.
                                              self->stopWatching();
                                              return self->started_.load();
                                            })
                              .value_or(started_.load());
  if (!wasStarted) return;

  // Empty work serves as a barrier: once it has run, the labelling and checks queued before it are
  // done.
  if (!runOnQueue([] {}))
    log("an app is not answering accessibility calls \u2014 its clicks stay unlabelled");
  std::vector<Event> taken;
  {
    std::lock_guard lock(lock_);
    // Setting the flag and taking the events under one lock means a late window check finds
    // finished_ set and adds nothing to the emptied list.
    finished_ = true;
    taken.swap(events_);
  }
  writeEvents(std::move(taken), folder);

  // Comes after the write, so an application that hangs here cannot delay the file.
  if (!runOnQueue([self = shared_from_this()] { self->switchAppsBack(); })) {
    log("an app is not answering accessibility calls \u2014 its tree goes back once it does");
  }
}

std::string EventTracker::encode(std::vector<Event> events) {
  // Events can arrive out of order: a check scheduled at 1000 ms may append its window after a
  // click at 1040 ms. Stability keeps events of the same millisecond in the order they were added.
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.t < b.t; });
  std::string out = "{\"events\":[";
  bool first = true;
  for (const Event& event : events) {
    if (!first) out.push_back(',');
    first = false;
    if (event.kind == Event::Kind::window) {
      out += "{\"app\":";
      appendString(out, event.app);
      out += ",\"t\":" + std::to_string(event.t) + ",\"title\":";
      appendString(out, event.title);
      out += ",\"type\":\"window\"}";
    } else {
      // The guarded key appears only when true. No events at all give {"events":[],"version":1}.
      out += event.guarded ? "{\"guarded\":true,\"label\":" : "{\"label\":";
      appendString(out, event.label);
      out += ",\"role\":";
      appendString(out, event.role);
      out += ",\"t\":" + std::to_string(event.t) + ",\"type\":\"click\"}";
    }
  }
  out += "],\"version\":1}";
  return out;
}

std::optional<std::vector<EventTracker::Event>> EventTracker::recorded() {
  if (!started_) return std::nullopt;
  std::lock_guard lock(lock_);
  if (finished_) return std::nullopt;
  // A copy made under the lock; clicks still waiting for their label appear in it as guarded
  // placeholders.
  return events_;
}

void EventTracker::writeEvents(std::vector<Event> events, const std::filesystem::path& folder) {
  try {
    platform::writeReplacing((folder / "events.json").string(), encode(std::move(events)));
  } catch (const std::exception& error) {
    log(std::string("could not write events.json: ") + error.what());
  }
}

}  // namespace muvra
