/*
 * Lists microphones by asking the PulseAudio server two questions over a short-lived connection:
 * its default source and its list of sources. The replies arrive in callbacks on the loop's
 * thread, which fill a SourceQuery on the waiting caller's stack. Both requests and the connecting
 * share one time limit, and the default device is checked against the list from the same query.
 */
#include "platform/audio/PulseMicrophones.hpp"

#include <pulse/introspect.h>

#include <algorithm>
#include <memory>

#include "platform/audio/PulseConnection.hpp"

namespace muvra::platform {
namespace {

struct Sources {
  std::vector<CaptureDeviceInfo> microphones;
  std::optional<std::string> defaultSource;
};

struct SourceQuery {
  Sources sources;
  bool failed = false;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* data) {
  auto& sources = static_cast<SourceQuery*>(data)->sources;
  if (info && info->default_source_name && *info->default_source_name) {
    sources.defaultSource = info->default_source_name;
  }
}

// Called once per source with eol 0, then once more with a positive eol at the end of the list or
// a negative one on failure. Sources without a description show their name instead.
void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* query = static_cast<SourceQuery*>(data);
  if (eol < 0) query->failed = true;
  if (eol != 0 || !info || !info->name) return;
  if (info->monitor_of_sink != PA_INVALID_INDEX) return;
  query->sources.microphones.push_back({info->name, info->description ? info->description : info->name});
}

// All or nothing: a server that stops answering halfway lists nothing rather than part of its sources.
Sources querySources(std::chrono::milliseconds limit) {
  PulseConnection pulse(PulseConnection::Clock::now() + limit, "muvra-recorder");
  if (!pulse.connected()) return {};
  // Declared after `pulse`, so the lock is released before the connection's destructor takes it
  // again and joins the loop's thread.
  auto held = pulse.lock();
  SourceQuery query;
  if (!pulse.complete(pa_context_get_server_info(pulse.context(), onServerInfo, &query))) return {};
  if (!pulse.complete(pa_context_get_source_info_list(pulse.context(), onSourceInfo, &query))) return {};
  if (query.failed) return {};
  return std::move(query.sources);
}

}  // namespace

PulseMicrophones::PulseMicrophones(std::chrono::milliseconds limit) : limit_(limit) {}

std::vector<CaptureDeviceInfo> PulseMicrophones::devices() { return querySources(limit_).microphones; }

std::optional<std::string> PulseMicrophones::defaultDeviceId() {
  auto sources = querySources(limit_);
  if (!sources.defaultSource) return std::nullopt;
  // Monitors were left out of the list, so a default that is one finds no match here.
  bool isMicrophone =
      std::any_of(sources.microphones.begin(), sources.microphones.end(),
                  [&](const auto& device) { return device.uniqueId == *sources.defaultSource; });
  return isMicrophone ? sources.defaultSource : std::nullopt;
}

ServiceSlot<MicrophoneDevices>& MicrophoneDevices::slot() {
  static ServiceSlot<MicrophoneDevices> slot([] { return std::make_shared<PulseMicrophones>(); });
  return slot;
}

}  // namespace muvra::platform
