// The sound writers: what one 10 ms chunk costs the recorder's sample queue and the encoder, and how
// fast N seconds of 48 kHz stereo encode through the media writer against the ffmpeg command line's
// own AAC encoder on the same samples.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/AudioTrackWriter.hpp"
#include "platform/MediaWriter.hpp"

extern char** environ;

namespace {

using muvra::platform::AudioChunk;

constexpr int kRate = 48000;
constexpr int kChunkFrames = 480;  // 10 ms
constexpr int64_t kChunkNs = 10'000'000;

std::string scratch(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          ("muvra-audio-bench-" + std::to_string(::getpid()) + "-" + name))
      .string();
}

// Speech-like material for the encoder: two tones and some hiss, stereo.
std::vector<float> sound(int64_t frames) {
  std::vector<float> samples(frames * 2);
  std::minstd_rand hiss(7);
  for (int64_t i = 0; i < frames; ++i) {
    const double t = double(i) / kRate;
    const double noise = 0.1 * (hiss() / 2147483647.0 - 0.5);
    samples[2 * i] = float(0.3 * std::sin(2 * M_PI * 220 * t) + noise);
    samples[2 * i + 1] = float(0.3 * std::sin(2 * M_PI * 330 * t) + noise);
  }
  return samples;
}

AudioChunk chunkOf(const std::vector<float>& samples, int64_t index) {
  const int64_t frames = int64_t(samples.size()) / 2;
  const int64_t first = (index * kChunkFrames) % (frames - kChunkFrames);
  AudioChunk chunk;
  chunk.timing = {index * kChunkNs, kChunkNs};
  chunk.samples.assign(samples.begin() + first * 2, samples.begin() + (first + kChunkFrames) * 2);
  return chunk;
}

// A real-time writer with room for everything the loop appends, so that nothing is dropped.
std::unique_ptr<muvra::platform::MediaWriter> openRoomy(
    const muvra::platform::MediaWriterSettings& settings) {
  muvra::platform::MediaWriterSettings roomy = settings;
  roomy.audioQueueChunks = 1 << 20;
  return muvra::platform::openMediaWriter(roomy);
}

// What the sample queue pays per chunk: the encoder works on its own thread.
void TrackWriterAppend(benchmark::State& state) {
  const std::vector<float> samples = sound(kRate);
  const std::string path = scratch("append.m4a");
  muvra::AudioTrackWriter writer("mic", path, openRoomy);
  int64_t index = 0;
  for (auto _ : state) {
    writer.append(chunkOf(samples, index), index * kChunkNs, 0);
    ++index;
  }
  writer.finish();
  std::filesystem::remove(path);
}
BENCHMARK(TrackWriterAppend);

// The whole cost of a chunk: appended, encoded and written, with the file finished.
void TrackWriterChunk(benchmark::State& state) {
  constexpr int kChunks = 1000;  // 10 s
  const std::vector<float> samples = sound(kRate);
  const std::string path = scratch("chunk.m4a");
  for (auto _ : state) {
    muvra::AudioTrackWriter writer("mic", path, openRoomy);
    for (int64_t index = 0; index < kChunks; ++index)
      writer.append(chunkOf(samples, index), index * kChunkNs, 0);
    benchmark::DoNotOptimize(writer.finish());
  }
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations() * kChunks);  // chunks a second: the inverse is the cost of one
}
BENCHMARK(TrackWriterChunk)->Unit(benchmark::kMillisecond)->UseRealTime();

// N seconds of stereo through the media writer into an M4A.
void MediaWriterEncode(benchmark::State& state) {
  const int64_t seconds = state.range(0);
  const std::vector<float> samples = sound(seconds * kRate);
  const std::string path = scratch("encode.m4a");
  for (auto _ : state) {
    muvra::platform::MediaWriterSettings settings;
    settings.path = path;
    settings.container = "ipod";
    settings.audio = muvra::platform::AudioTrackSettings{.channels = 2, .bitRate = 160'000};
    auto writer = muvra::platform::openMediaWriter(settings);
    writer->startSession(0);
    for (int64_t index = 0; index < seconds * 100; ++index) writer->appendAudio(chunkOf(samples, index));
    writer->finish();
  }
  std::filesystem::remove(path);
  state.counters["x realtime"] =
      benchmark::Counter(double(seconds) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(MediaWriterEncode)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

// A WAVE file of 32-bit float samples.
void writeWave(const std::string& path, const std::vector<float>& samples) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t bytes = uint32_t(samples.size() * sizeof(float));
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  u16(2);
  u32(kRate);
  u32(kRate * 2 * 4);
  u16(2 * 4);
  u16(32);
  out.write("data", 4);
  u32(bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

int run(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The same samples through `ffmpeg -c:a aac`, process start included.
void FfmpegAac(benchmark::State& state) {
  const int64_t seconds = state.range(0);
  const std::string wave = scratch("source.wav");
  const std::string path = scratch("ffmpeg.m4a");
  writeWave(wave, sound(seconds * kRate));
  for (auto _ : state) {
    if (run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", wave, "-c:a", "aac", "-b:a", "160k", path}) !=
        0) {
      state.SkipWithError("ffmpeg failed");
      break;
    }
  }
  std::filesystem::remove(wave);
  std::filesystem::remove(path);
  state.counters["x realtime"] =
      benchmark::Counter(double(seconds) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(FfmpegAac)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
