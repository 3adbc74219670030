/*
 * Samples the pointer on a repeating timer during a recording and writes the samples as JSON to
 * cursor.json. Between two ticks the global event monitor records button and key changes through
 * handle, and the next tick folds them into its sample. While a glide is set, its computed
 * position, click and key mark replace the real pointer's. start clears what an earlier recording
 * left and arms timer and monitor; stop disarms them and writes, cancel disarms them and discards.
 * The samples and the button and key flags are shared under lock_.
 */
#include "capture/CursorTracker.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "base/Output.hpp"
#include "base/Saturate.hpp"
#include "platform/HostClock.hpp"
#include "platform/files/ReplacedFile.hpp"
#include "services/Permissions.hpp"

namespace muvra {

using platform::InputEvent;
using platform::Point;
using platform::Rect;

namespace {

constexpr double maximumDuration = 3;

// These four give the true edges even for a negative size: x 10 with width -4 spans 6 to 10.
double minX(const Rect& r) { return std::min(r.x, r.x + r.width); }
double maxX(const Rect& r) { return std::max(r.x, r.x + r.width); }
double minY(const Rect& r) { return std::min(r.y, r.y + r.height); }
double maxY(const Rect& r) { return std::max(r.y, r.y + r.height); }

// The minimum edges belong to the rectangle, the maximum ones do not.
bool contains(const Rect& r, Point p) {
  return p.x >= minX(r) && p.x < maxX(r) && p.y >= minY(r) && p.y < maxY(r);
}

Point centre(const Rect& r) { return Point{r.x + r.width / 2, r.y + r.height / 2}; }

// Out of reach with real screens and times; saturates rather than overflow, and a value that is not a
// number (a frame function gone wrong) counts as 0.
int64_t toInt64(double value) { return saturatingInt64(value); }

// The longest int64_t takes 20 characters with its sign, so the buffer always suffices and the
// conversion cannot fail.
void appendInteger(std::string& out, int64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

// Eases in and out with a cubic curve: a quarter of the time covers 6.25% of the way, half covers
// 50%, three quarters 93.75%. Before the start it gives `from`, after the end `to`. A zero
// duration returns `to` at once, which also avoids dividing by it.
Point CursorTracker::Glide::position(double at) const {
  if (!(duration > 0)) return to;
  double u = (at - startedAt) / duration;
  double e;
  if (std::isnan(u) || u < 0) {
    e = 0;
  } else if (u >= 1) {
    e = 1;
  } else if (u < 0.5) {
    e = 4 * u * u * u;
  } else {
    double rest = 2 - 2 * u;
    e = 1 - rest * rest * rest / 2;
  }
  return Point{from.x + e * (to.x - from.x), from.y + e * (to.y - from.y)};
}

std::shared_ptr<CursorTracker> CursorTracker::create(PauseClock& pauses) {
  return create(pauses, Platform());
}

// The tracker must be owned by a shared_ptr, because start takes weak_from_this for its callbacks.
std::shared_ptr<CursorTracker> CursorTracker::create(PauseClock& pauses, Platform platform) {
  return std::shared_ptr<CursorTracker>(new CursorTracker(pauses, std::move(platform)));
}

// Each part that `platform` leaves empty falls back to the real one, so a caller can replace the
// input, the loop or the clock separately.
CursorTracker::CursorTracker(PauseClock& pauses, Platform platform)
    : pauses_(pauses),
      input_(platform.input ? std::move(platform.input) : platform::InputMonitor::slot().get()),
      loop_(platform.loop ? *platform.loop : platform::MainLoop::main()),
      clock_(platform.clock ? std::move(platform.clock)
                            : std::function<double()>(platform::hostTimeSeconds)) {}

CursorTracker::~CursorTracker() { stopSampling(); }

std::optional<CursorTracker::PointerAction> CursorTracker::pointerAction(std::string_view rawValue) {
  if (rawValue == "move") return PointerAction::move;
  if (rawValue == "click") return PointerAction::click;
  if (rawValue == "type") return PointerAction::type;
  return std::nullopt;
}

std::string_view CursorTracker::rawValue(PointerAction action) {
  switch (action) {
    case PointerAction::click:
      return "click";
    case PointerAction::type:
      return "type";
    case PointerAction::move:
      // Leads to the return after the switch, which also covers a value outside the enum.
      break;
  }
  return "move";
}

// 1000 points take 1000 / 2000 + 0.3 = 0.8 seconds. The lower bound applies up to 100 points and
// the upper one from 1200. Less than one point, or a distance that is not a number, takes 0.15.
double CursorTracker::automaticDuration(double distance) {
  if (!(distance >= 1)) return 0.15;
  return std::clamp(distance / 2000 + 0.3, 0.35, 0.9);
}

void CursorTracker::start(double startedAt, Frame frame, double scale, std::set<int64_t> ignoredWindows,
                          ClickHandler onClick) {
  // A recording whose stop never reached the tracker left its timer and monitor running.
  stopSampling();

  startedAt_ = startedAt;
  // An empty function is replaced so that tick can call frame_ without testing it.
  frame_ = frame ? std::move(frame) : Frame([] { return Rect{}; });
  scale_ = scale;
  ignoredWindows_ = std::move(ignoredWindows);
  onClick_ = std::move(onClick);
  // A glide begun before sampling ran survives this one start; any other is left over from earlier
  // and goes.
  if (!glideAwaitsStart_) glide_.reset();
  glideAwaitsStart_ = false;
  {
    // Samples still here belong to a recording that was never stopped: they must not open this one's file.
    std::lock_guard lock(lock_);
    samples_.clear();
    // Kept under the lock beside the samples, so that writeSamples takes a list and the start time
    // that belongs to it.
    samplesStartedAt_ = startedAt;
    isDown_ = false;
    keyPressed_ = false;
  }

  // Without this permission, or when the monitor fails below, the recording goes on: positions are
  // still sampled, and clicksAvailable_ says that clicks are not.
  bool watching = Permissions::accessibilityTrusted();
  if (!watching) {
    log("accessibility not granted \u2014 clicks and typing will not be recorded");
  } else {
    std::weak_ptr<CursorTracker> weak = weak_from_this();
    try {
      monitor_ = input_->addGlobalMonitor(platform::eventMask(InputEvent::leftMouseDown) |
                                              platform::eventMask(InputEvent::leftMouseUp) |
                                              platform::eventMask(InputEvent::keyDown),
                                          loop_, [weak](const InputEvent& event) {
                                            if (auto self = weak.lock()) self->handle(event);
                                          });
      // A button held as sampling begins is down until it is released.
      bool held = input_->pressedMouseButtons() & 1;
      std::lock_guard lock(lock_);
      isDown_ = held;
    } catch (const std::runtime_error& error) {
      log(std::string("clicks and typing will not be recorded: ") + error.what());
      watching = false;
    }
  }
  clicksAvailable_ = watching;

  std::weak_ptr<CursorTracker> weak = weak_from_this();
  // Added last, once the state that tick reads is in place. The weak pointer keeps the timer from
  // prolonging the tracker's life.
  timer_ = loop_.addTimer(std::chrono::duration<double>(interval), true, [weak] {
    if (auto self = weak.lock()) self->tick();
  });
}

void CursorTracker::handle(const InputEvent& event) {
  if (event.type == InputEvent::leftMouseDown) {
    if (!ignoredWindows_.empty()) {
      int64_t number = input_->windowNumberAt(input_->mouseLocation());
      // Returns before isDown_ is set, so a press on an ignored window never shows in the samples.
      // Its release merely sets the flag to false again.
      if (ignoredWindows_.count(number)) return;
    }
    // Real clicks are not reported while a glide is set, which includes the time after it has
    // arrived. The handler runs from a copy, so it may clear or replace onClick_, and before lock_
    // is taken, so it may call methods that lock.
    if (!glide_ && onClick_) {
      ClickHandler onClick = onClick_;
      onClick(input_->mouseLocation(), clock_());
    }
  }
  std::lock_guard lock(lock_);
  if (event.type != InputEvent::keyDown) {
    isDown_ = event.type == InputEvent::leftMouseDown;
  } else if (!(event.modifierFlags & (InputEvent::commandFlag | InputEvent::controlFlag))) {
    // Shortcuts are not typing.
    keyPressed_ = true;
  }
}

void CursorTracker::tick() {
  double now = clock_();
  std::optional<double> recorded = pauses_.map(now);
  // Without a recorded time no sample is taken. A key press noted meanwhile stays set and marks
  // the next sample that is.
  if (!recorded) return;

  Point p = glide_ ? Point{} : input_->mouseLocation();
  bool down;
  bool key;
  {
    std::lock_guard lock(lock_);
    down = isDown_;
    key = keyPressed_;
    // Reading the flag uses it up: several presses between two ticks mark a single sample.
    keyPressed_ = false;
  }
  if (glide_) {
    Glide& g = *glide_;
    p = g.position(now);
    // Negative while the pointer is still moving. A click then counts as down for clickHold
    // seconds after arrival, and typing marks exactly one sample, which keyMarked ensures. Real
    // button and key input is overridden meanwhile.
    double since = now - (g.startedAt + g.duration);
    down = g.action == PointerAction::click && since >= 0 && since < clickHold;
    key = false;
    if (g.action == PointerAction::type && since >= 0 && !g.keyMarked) {
      key = true;
      g.keyMarked = true;
    }
  }

  // Asked every time, so that a window target follows its window.
  Rect f = frame_();
  // Positions are pixels from the frame's top-left, y down. With a frame at (100, 200) of 800 x
  // 600 and scale 2, a pointer at (150, 750) gives x = 50 * 2 = 100 and y = (800 - 750) * 2 = 100.
  // A pointer outside the frame is not clipped and may give negative values.
  Sample sample{
      .t = toInt64(std::trunc((*recorded - startedAt_) * 1000)),
      .x = toInt64(std::round((p.x - minX(f)) * scale_)),
      .y = toInt64(std::round((maxY(f) - p.y) * scale_)),
      .down = down,
      .key = key,
  };
  std::lock_guard lock(lock_);
  samples_.push_back(sample);
}

double CursorTracker::glide(Point to, PointerAction action, std::optional<double> duration,
                            const Rect& frame) {
  double now = clock_();
  Point from;
  if (glide_) {
    // Continues from where the pointer is drawn.
    from = glide_->position(now);
  } else {
    Point real = input_->mouseLocation();
    // A real pointer outside the captured region would make the glide enter from out of view, so
    // it begins at the centre instead.
    from = contains(frame, real) ? real : centre(frame);
  }
  double used = automaticDuration(std::hypot(to.x - from.x, to.y - from.y));
  // A requested duration replaces the automatic one but is held between 0 and maximumDuration: 5
  // becomes 3, and a negative value or one that is not a number becomes 0, an immediate jump.
  if (duration) used = std::isnan(*duration) || *duration < 0 ? 0 : std::min(*duration, maximumDuration);
  glide_ = Glide{from, to, now, used, action, false};
  // With no timer running, sampling has yet to begin, and the next start must keep this glide.
  glideAwaitsStart_ = !timer_;
  return used;
}

void CursorTracker::clearKeyPress() {
  std::lock_guard lock(lock_);
  keyPressed_ = false;
}

// Sampling ends first, so no tick adds to the list while it is written. Replacing the handler and
// the frame function also releases whatever they captured.
size_t CursorTracker::stop(const std::filesystem::path& folder, std::optional<double> endedAt) {
  stopSampling();
  glide_.reset();
  glideAwaitsStart_ = false;
  onClick_ = nullptr;
  frame_ = [] { return Rect{}; };

  return writeSamples(folder, endedAt);
}

size_t CursorTracker::writeSamples(const std::filesystem::path& folder, std::optional<double> endedAt) {
  std::vector<Sample> taken;
  double startedAt = 0;
  {
    std::lock_guard lock(lock_);
    // Swapping empties the shared list and keeps the lock short: encoding and disk access happen
    // outside it. The samples are gone from the tracker even if writing then fails.
    taken.swap(samples_);
    startedAt = samplesStartedAt_;
  }
  if (endedAt) {
    // Samples taken while the stop was on its way lie past the recording's end.
    const double lastMs = std::trunc((*endedAt - startedAt) * 1000);
    std::erase_if(taken, [lastMs](const Sample& sample) { return double(sample.t) > lastMs; });
  }
  std::string bytes = encode(taken);
  std::string path = (folder / "cursor.json").string();
  try {
    platform::writeReplacing(path, bytes);
  } catch (const std::runtime_error& error) {
    throw std::runtime_error("Cannot write " + path + ": " + error.what());
  }
  return taken.size();
}

void CursorTracker::cancel() {
  stopSampling();
  glide_.reset();
  glideAwaitsStart_ = false;
  onClick_ = nullptr;
  frame_ = [] { return Rect{}; };
  std::lock_guard lock(lock_);
  samples_.clear();
}

std::vector<CursorTracker::Sample> CursorTracker::samples() const {
  std::lock_guard lock(lock_);
  return samples_;
}

// Both members are emptied, so a repeated call does nothing; start, stop, cancel and the
// destructor rely on that.
void CursorTracker::stopSampling() {
  if (timer_) loop_.cancelTimer(*timer_);
  timer_.reset();
  monitor_.reset();
}

std::string CursorTracker::encode(const std::vector<Sample>& samples) {
  std::string out;
  // An estimate of 56 characters a sample that spares most reallocations; longer numbers simply
  // make the string grow.
  out.reserve(2 + samples.size() * 56);
  out += '[';
  // Only integers and booleans are written, so nothing needs escaping. No samples give "[]", which
  // is still valid JSON.
  for (size_t i = 0; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    if (i > 0) out += ',';
    out += "{\"t\":";
    appendInteger(out, s.t);
    out += ",\"x\":";
    appendInteger(out, s.x);
    out += ",\"y\":";
    appendInteger(out, s.y);
    out += s.down ? ",\"down\":true" : ",\"down\":false";
    out += s.key ? ",\"key\":true}" : ",\"key\":false}";
  }
  out += ']';
  return out;
}

}  // namespace muvra
