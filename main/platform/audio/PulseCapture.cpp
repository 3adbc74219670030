#include "platform/audio/PulseCapture.hpp"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "base/Output.hpp"
#include "platform/HostClock.hpp"
#include "platform/audio/AudioTimeline.hpp"
#include "platform/audio/PulseConnection.hpp"

namespace muvra::platform {
namespace {

// Small fragments keep the bound on each piece's capture time tight while recording; a stream kept
// ready for the next recording asks for less, which also lets the device work at a lower pace, yet
// keeps it from rendering far ahead of what it plays (sound a new recording would never hear).
constexpr pa_usec_t kFragmentUsec = 10'000;
constexpr pa_usec_t kStandbyFragmentUsec = 40'000;
constexpr pa_usec_t kTickUsec = 20'000;
constexpr int kMostChannels = 8;

struct StreamDeleter {
  void operator()(pa_stream* stream) const {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }
};
using Stream = std::unique_ptr<pa_stream, StreamDeleter>;
using TimeEvent = std::unique_ptr<pa_time_event, pulse::TimeEventDeleter>;

std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

std::string serverError(const PulseConnection& pulse) {
  return pulse.context() ? pa_strerror(pa_context_errno(pulse.context())) : "out of memory";
}

// With the lock held, after a wait on the server that did not end well.
[[noreturn]] void failWaiting(const PulseConnection& pulse, const std::string& what) {
  auto state = pulse.context() ? pa_context_get_state(pulse.context()) : PA_CONTEXT_FAILED;
  if (PA_CONTEXT_IS_GOOD(state)) throw std::runtime_error("the sound server did not answer in time");
  throw std::runtime_error(what + ": " + serverError(pulse));
}

// With the lock held: the sample format and channel map of a source.
std::optional<std::pair<pa_sample_spec, pa_channel_map>> sourceFormat(PulseConnection& pulse,
                                                                      const std::string& name) {
  std::optional<std::pair<pa_sample_spec, pa_channel_map>> found;
  auto onSource = [](pa_context*, const pa_source_info* info, int eol, void* data) {
    if (eol == 0 && info)
      *static_cast<std::optional<std::pair<pa_sample_spec, pa_channel_map>>*>(data) = {info->sample_spec,
                                                                                       info->channel_map};
  };
  if (!pulse.complete(pa_context_get_source_info_by_name(pulse.context(), name.c_str(), onSource, &found)) &&
      !found) {
    auto state = pulse.context() ? pa_context_get_state(pulse.context()) : PA_CONTEXT_FAILED;
    if (PA_CONTEXT_IS_GOOD(state) && pa_context_errno(pulse.context()) == PA_ERR_NOENTITY)
      throw std::runtime_error("no sound source named " + inQuotes(name));
    failWaiting(pulse, "cannot ask the sound server for " + inQuotes(name));
  }
  if (!found) throw std::runtime_error("no sound source named " + inQuotes(name));
  return found;
}

// With the lock held: the monitor source of the server's default sink.
std::string defaultMonitor(PulseConnection& pulse) {
  struct Lookup {
    std::string sink;
    std::string monitor;
  } lookup;
  auto onServer = [](pa_context*, const pa_server_info* info, void* data) {
    if (info && info->default_sink_name) static_cast<Lookup*>(data)->sink = info->default_sink_name;
  };
  if (!pulse.complete(pa_context_get_server_info(pulse.context(), onServer, &lookup))) {
    failWaiting(pulse, "cannot ask the sound server for its output");
  }
  if (lookup.sink.empty()) throw std::runtime_error("the sound server has no default output");
  auto onSink = [](pa_context*, const pa_sink_info* info, int eol, void* data) {
    if (eol == 0 && info && info->monitor_source_name)
      static_cast<Lookup*>(data)->monitor = info->monitor_source_name;
  };
  if (!pulse.complete(
          pa_context_get_sink_info_by_name(pulse.context(), lookup.sink.c_str(), onSink, &lookup))) {
    failWaiting(pulse, "cannot ask the sound server for its output");
  }
  if (lookup.monitor.empty()) {
    throw std::runtime_error("the sound server's default output " + inQuotes(lookup.sink) +
                             " has no monitor");
  }
  return lookup.monitor;
}

}  // namespace

// One open record stream and, while a capture uses it, its timeline. Every member is touched on the
// loop's thread or with the loop's lock held.
struct PulseCapture::Session {
  Session(PulseConnection& connection, std::string source)
      : pulse(connection), sourceName(std::move(source)) {}

  ~Session() {
    timer.reset();
    stream.reset();
  }

  // Connects the stream with the source's own channels and waits until it runs; throws when it cannot.
  // Until a capture attaches, what it reads is dropped.
  void open(pa_usec_t fragmentUsec) {
    auto format = sourceFormat(pulse, sourceName);
    channels = std::clamp<int>(format->first.channels, 1, kMostChannels);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, AudioCapture::sampleRate, uint8_t(channels)};
    pa_channel_map map = format->second;
    if (map.channels != channels || !pa_channel_map_valid(&map))
      pa_channel_map_init_extend(&map, uint8_t(channels), PA_CHANNEL_MAP_DEFAULT);
    stream.reset(pa_stream_new(pulse.context(), "muvra capture", &spec, &map));
    if (!stream) throw std::runtime_error("cannot make a record stream: " + serverError(pulse));
    pa_stream_set_state_callback(stream.get(), onState, this);
    pa_stream_set_read_callback(stream.get(), onRead, this);

    const pa_buffer_attr attributes = bufferFor(fragmentUsec);
    // A recorder must not keep the device awake while nothing plays.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
    if (pa_stream_connect_record(stream.get(), sourceName.c_str(), &attributes, flags) < 0) {
      throw std::runtime_error("cannot record from " + inQuotes(sourceName) + ": " + serverError(pulse));
    }
    bool settled = pulse.waitFor([this] {
      auto state = pa_stream_get_state(stream.get());
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (pa_stream_get_state(stream.get()) != PA_STREAM_READY) {
      if (!settled) throw std::runtime_error("the sound server did not answer in time");
      if (pa_context_errno(pulse.context()) == PA_ERR_NOENTITY) {
        throw std::runtime_error("no sound source named " + inQuotes(sourceName));
      }
      throw std::runtime_error("cannot record from " + inQuotes(sourceName) + ": " + serverError(pulse));
    }
  }

  pa_buffer_attr bufferFor(pa_usec_t fragmentUsec) const {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, AudioCapture::sampleRate, uint8_t(channels)};
    pa_buffer_attr attributes;
    std::memset(&attributes, 0xff, sizeof(attributes));
    attributes.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(fragmentUsec, &spec));
    return attributes;
  }

  bool usable() const { return stream && !ended && pa_stream_get_state(stream.get()) == PA_STREAM_READY; }

  // A capture begins: its timeline starts now.
  void attach(ChunkHandler onChunk) {
    handler = std::move(onChunk);
    AudioTimeline::Settings settings;
    settings.channels = channels;
    timeline.emplace(
        hostTimeNs(), [this](AudioChunk chunk) { deliver(std::move(chunk)); }, settings);
    timer = TimeEvent(pa_context_rttime_new(pulse.context(), pa_rtclock_now() + kTickUsec, onTick, this),
                      pulse::TimeEventDeleter{pulse.api()});
    if (!timer) throw std::runtime_error("cannot set a timer on the sound server's connection");
    setFragment(kFragmentUsec);
  }

  // The capture ends: everything up to `endNs` is handed out, and the stream is kept ready.
  void detach(int64_t endNs) {
    finish(endNs);
    timer.reset();
    timeline.reset();
    handler = nullptr;
    if (usable()) setFragment(kStandbyFragmentUsec);
  }

  void setFragment(pa_usec_t fragmentUsec) {
    const pa_buffer_attr attributes = bufferFor(fragmentUsec);
    if (pa_operation* operation = pa_stream_set_buffer_attr(stream.get(), &attributes, nullptr, nullptr))
      pa_operation_unref(operation);
  }

  void finish(int64_t endNs) {
    if (!timeline) return;
    if (pa_stream_get_state(stream.get()) == PA_STREAM_READY) read();
    timeline->finish(endNs);
  }

  void read() {
    const auto frameBytes = sizeof(float) * size_t(channels);
    int64_t now = hostTimeNs();
    for (;;) {
      size_t readable = pa_stream_readable_size(stream.get());
      if (readable == 0 || readable == static_cast<size_t>(-1)) return;
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream.get(), &data, &bytes) < 0 || bytes == 0) return;
      // Everything in hand was captured by now, so this piece began no later than the sound in hand
      // (this piece included) before now.
      int64_t framesInHand = static_cast<int64_t>((carry.size() + readable) / frameBytes);
      int64_t latestStart = now - framesInHand * 1'000'000'000 / AudioCapture::sampleRate;

      if (!timeline) {
        pa_stream_drop(stream.get());
        carry.clear();  // sound from before the start is not ours
        continue;
      }
      if (data) {
        auto* begin = static_cast<const uint8_t*>(data);
        carry.insert(carry.end(), begin, begin + bytes);
      } else {
        carry.insert(carry.end(), bytes, 0);  // a hole: sound the server lost
      }
      pa_stream_drop(stream.get());
      const size_t whole = carry.size() / frameBytes * frameBytes;
      std::vector<float> samples(whole / sizeof(float));
      std::memcpy(samples.data(), carry.data(), whole);
      carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(whole));
      timeline->add(std::move(samples), latestStart, now);
    }
  }

  void deliver(AudioChunk chunk) {
    try {
      handler(std::move(chunk));
    } catch (const std::exception& error) {
      log("audio capture handler failed: " + std::string(error.what()));
    }
  }

  static void onState(pa_stream* stream, void* data) {
    auto* session = static_cast<Session*>(data);
    session->pulse.wake();
    if (session->ended || PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return;
    // A capture's timer goes on with silence until stop; a stream kept ready is simply not used again.
    session->ended = true;
    if (session->timeline)
      log("audio capture from " + inQuotes(session->sourceName) + " ended: " + serverError(session->pulse));
  }

  static void onRead(pa_stream*, size_t, void* data) { static_cast<Session*>(data)->read(); }

  static void onTick(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* data) {
    auto* session = static_cast<Session*>(data);
    if (session->timeline) session->timeline->advance(hostTimeNs());
    pa_context_rttime_restart(session->pulse.context(), event, pa_rtclock_now() + kTickUsec);
  }

  PulseConnection& pulse;
  std::string sourceName;
  int channels = 2;
  ChunkHandler handler;
  std::optional<AudioTimeline> timeline;
  std::vector<uint8_t> carry;  // a partial frame left over from the last piece
  bool ended = false;
  Stream stream;
  TimeEvent timer;
};

namespace {

// The capture of the system's sound kept open between recordings: at most one, handed to the next
// capture of the system's sound when it still records the default output's monitor. Never destroyed,
// so that no thread meets it gone at the process's end.
class Standby {
 public:
  static Standby& shared() {
    static auto* standby = new Standby;
    return *standby;
  }

  // A stream ready for a new capture, or nothing.
  std::unique_ptr<PulseCapture::Kept> take() {
    std::lock_guard lock(mutex_);
    return std::move(kept_);
  }

  void keep(std::unique_ptr<PulseCapture::Kept> kept) {
    std::unique_ptr<PulseCapture::Kept> old;
    std::lock_guard lock(mutex_);
    old = std::move(kept_);  // the newer one wins; the older goes once the lock is released
    kept_ = std::move(kept);
  }

  // Opens one in the background unless one is there or on its way.
  void prepare() {
    {
      std::lock_guard lock(mutex_);
      if (kept_ || preparing_) return;
      preparing_ = true;
    }
    std::thread([this] {
      std::unique_ptr<PulseCapture::Kept> kept;
      try {
        kept = PulseCapture::open(std::nullopt, kStandbyFragmentUsec, std::chrono::seconds(5));
      } catch (const std::exception&) {
        // No sound server, or none that answers: the first capture tries again itself.
      }
      std::unique_ptr<PulseCapture::Kept> unused;
      std::lock_guard lock(mutex_);
      preparing_ = false;
      if (kept_)
        unused = std::move(kept);
      else
        kept_ = std::move(kept);
    }).detach();
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<PulseCapture::Kept> kept_;
  bool preparing_ = false;
};

}  // namespace

PulseCapture::Kept::~Kept() {
  if (!connection) return;
  {
    auto held = connection->lock();
    session.reset();
  }
  connection.reset();
}

std::unique_ptr<PulseCapture::Kept> PulseCapture::open(const std::optional<std::string>& source,
                                                       uint64_t fragmentUsec,
                                                       std::chrono::milliseconds limit) {
  auto kept = std::make_unique<Kept>();
  kept->connection =
      std::make_unique<PulseConnection>(PulseConnection::Clock::now() + limit, "muvra-recorder");
  auto held = kept->connection->lock();
  if (!kept->connection->connected()) failWaiting(*kept->connection, "cannot connect to the sound server");
  std::string name = source ? *source : defaultMonitor(*kept->connection);
  kept->session = std::make_unique<Session>(*kept->connection, std::move(name));
  kept->session->open(fragmentUsec);
  return kept;
}

PulseCapture::PulseCapture(std::optional<std::string> source, std::chrono::milliseconds limit)
    : source_(std::move(source)), limit_(limit) {}

PulseCapture::~PulseCapture() { stop(); }

std::unique_ptr<PulseCapture::Kept> PulseCapture::takeStandby() const {
  std::unique_ptr<Kept> kept = Standby::shared().take();
  if (!kept) return nullptr;
  bool current = false;
  {
    // Only while it still records what the system plays: the default output may have changed.
    auto held = kept->connection->lock();
    kept->connection->renewDeadline(PulseConnection::Clock::now() + limit_);
    try {
      current = kept->session->usable() && defaultMonitor(*kept->connection) == kept->session->sourceName;
    } catch (const std::exception&) {
    }
  }
  if (!current) return nullptr;
  return kept;
}

void PulseCapture::start(ChunkHandler handler) {
  std::lock_guard guard(mutex_);
  if (started_) throw std::logic_error("an audio capture starts only once");
  started_ = true;

  std::unique_ptr<Kept> kept;
  if (!source_) kept = takeStandby();
  if (!kept) kept = open(source_, kFragmentUsec, limit_);
  {
    auto held = kept->connection->lock();
    kept->session->attach(std::move(handler));
  }
  kept_ = std::move(kept);
}

void PulseCapture::stop() {
  std::lock_guard guard(mutex_);
  if (!kept_) return;
  int64_t endNs = hostTimeNs();
  bool reusable = false;
  {
    auto held = kept_->connection->lock();
    kept_->session->detach(endNs);
    reusable = !source_ && kept_->session->usable();
  }
  // The system's sound stays open for the next recording.
  if (reusable) Standby::shared().keep(std::move(kept_));
  kept_.reset();
}

namespace {

class PulseCaptureFactory : public AudioCaptureFactory {
 public:
  std::unique_ptr<AudioCapture> systemAudio() override {
    return std::make_unique<PulseCapture>(std::nullopt);
  }
  std::unique_ptr<AudioCapture> microphone(const std::string& sourceName) override {
    return std::make_unique<PulseCapture>(sourceName);
  }
  void prepareSystemAudio() override { Standby::shared().prepare(); }
};

}  // namespace

ServiceSlot<AudioCaptureFactory>& AudioCaptureFactory::slot() {
  static ServiceSlot<AudioCaptureFactory> slot([] { return std::make_shared<PulseCaptureFactory>(); });
  return slot;
}

}  // namespace muvra::platform
