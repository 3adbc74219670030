#include "platform/audio/PulseCapture.hpp"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/Output.hpp"
#include "platform/HostClock.hpp"
#include "platform/audio/AudioTimeline.hpp"
#include "platform/audio/PulseConnection.hpp"

namespace muvra::platform {
namespace {

constexpr size_t kFrameBytes = sizeof(float) * AudioCapture::channels;
constexpr pa_usec_t kFragmentUsec = 10'000;
constexpr pa_usec_t kTickUsec = 20'000;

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

// One open record stream and its timeline. Every member is touched on the loop's thread or with the
// loop's lock held.
struct PulseCapture::Session {
  Session(PulseConnection& connection, std::string source, ChunkHandler onChunk)
      : pulse(connection), sourceName(std::move(source)), handler(std::move(onChunk)) {}

  ~Session() {
    timer.reset();
    stream.reset();
  }

  // Connects the stream and waits until it runs; throws when it cannot.
  void open() {
    static const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, AudioCapture::sampleRate, AudioCapture::channels};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    stream.reset(pa_stream_new(pulse.context(), "muvra capture", &spec, &map));
    if (!stream) throw std::runtime_error("cannot make a record stream: " + serverError(pulse));
    pa_stream_set_state_callback(stream.get(), onState, this);
    pa_stream_set_read_callback(stream.get(), onRead, this);

    // Small fragments keep the bound on each piece's capture time tight.
    pa_buffer_attr attributes;
    std::memset(&attributes, 0xff, sizeof(attributes));
    attributes.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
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

    timeline.emplace(hostTimeNs(), [this](AudioChunk chunk) { deliver(std::move(chunk)); });
    timer = TimeEvent(pa_context_rttime_new(pulse.context(), pa_rtclock_now() + kTickUsec, onTick, this),
                      pulse::TimeEventDeleter{pulse.api()});
    if (!timer) throw std::runtime_error("cannot set a timer on the sound server's connection");
  }

  void finish(int64_t endNs) {
    if (!timeline) return;
    if (pa_stream_get_state(stream.get()) == PA_STREAM_READY) read();
    timeline->finish(endNs);
  }

  void read() {
    int64_t now = hostTimeNs();
    for (;;) {
      size_t readable = pa_stream_readable_size(stream.get());
      if (readable == 0 || readable == static_cast<size_t>(-1)) return;
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream.get(), &data, &bytes) < 0 || bytes == 0) return;
      // Everything in hand was captured by now, so this piece began no later than the sound in hand
      // (this piece included) before now.
      int64_t framesInHand = static_cast<int64_t>((carry.size() + readable) / kFrameBytes);
      int64_t latestStart = now - framesInHand * 1'000'000'000 / AudioCapture::sampleRate;

      std::vector<uint8_t> raw(carry.begin(), carry.end());
      if (data) {
        auto* begin = static_cast<const uint8_t*>(data);
        raw.insert(raw.end(), begin, begin + bytes);
      } else {
        raw.insert(raw.end(), bytes, 0);  // a hole: sound the server lost
      }
      pa_stream_drop(stream.get());
      if (!timeline) {
        carry.clear();  // sound from before the start is not ours
        continue;
      }
      size_t whole = raw.size() / kFrameBytes * kFrameBytes;
      std::vector<float> samples(whole / sizeof(float));
      std::memcpy(samples.data(), raw.data(), whole);
      carry.assign(raw.begin() + static_cast<std::ptrdiff_t>(whole), raw.end());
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
    if (!session->timeline || session->ended || PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return;
    // The timer goes on with silence until stop.
    session->ended = true;
    log("audio capture from " + inQuotes(session->sourceName) + " ended: " + serverError(session->pulse));
  }

  static void onRead(pa_stream*, size_t, void* data) { static_cast<Session*>(data)->read(); }

  static void onTick(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* data) {
    auto* session = static_cast<Session*>(data);
    session->timeline->advance(hostTimeNs());
    pa_context_rttime_restart(session->pulse.context(), event, pa_rtclock_now() + kTickUsec);
  }

  PulseConnection& pulse;
  std::string sourceName;
  ChunkHandler handler;
  std::optional<AudioTimeline> timeline;
  std::vector<uint8_t> carry;  // a partial frame left over from the last piece
  bool ended = false;
  Stream stream;
  TimeEvent timer;
};

PulseCapture::PulseCapture(std::optional<std::string> source, std::chrono::milliseconds limit)
    : source_(std::move(source)), limit_(limit) {}

PulseCapture::~PulseCapture() { stop(); }

void PulseCapture::start(ChunkHandler handler) {
  std::lock_guard guard(mutex_);
  if (started_) throw std::logic_error("an audio capture starts only once");
  started_ = true;

  auto connection =
      std::make_unique<PulseConnection>(PulseConnection::Clock::now() + limit_, "muvra-recorder");
  {
    auto held = connection->lock();
    if (!connection->connected()) failWaiting(*connection, "cannot connect to the sound server");
    std::string name = source_ ? *source_ : defaultMonitor(*connection);
    auto session = std::make_unique<Session>(*connection, std::move(name), std::move(handler));
    session->open();
    session_ = std::move(session);
  }
  connection_ = std::move(connection);
}

void PulseCapture::stop() {
  std::lock_guard guard(mutex_);
  if (!connection_) return;
  int64_t endNs = hostTimeNs();
  {
    auto held = connection_->lock();
    session_->finish(endNs);
    session_.reset();
  }
  connection_.reset();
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
};

}  // namespace

ServiceSlot<AudioCaptureFactory>& AudioCaptureFactory::slot() {
  static ServiceSlot<AudioCaptureFactory> slot([] { return std::make_shared<PulseCaptureFactory>(); });
  return slot;
}

}  // namespace muvra::platform
