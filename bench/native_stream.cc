// A streamed voice-activity model driven directly from C++: the baseline of bench/stream.js.
//
// The model (Silero VAD v5) takes one audio frame `input` [1, L], its recurrent `state` [2, 1, 128]
// and the sample rate `sr` (int64 scalar), and returns the speech probability `output` [1, 1] and
// the next state `stateN`, which is fed back as the next frame's `state`. Frames come from a file of
// raw float32 samples written by the JavaScript side, so both sides run on the same bytes.
//
//   native_stream --model FILE --frames FILE --frame-length L [--intra-threads N] [--no-spin]
//       Reads commands from stdin, one per line, and answers each with one JSON line. Every command
//       streams frames 0..N-1 from a zero state:
//         seq N          one frame after another on this thread
//         pause N US     the same, sleeping US microseconds between frames (an idle gap as long as
//                        the add-on's round trip, with the engine's own threads left alone meanwhile)
//         handoff T N [B]  each frame handed to one of T threads waiting on a condition variable
//                        (as libuv's work pool waits), the caller blocked on an eventfd until it is
//                        done (as the JavaScript thread waits in epoll), then busy for B
//                        microseconds (default 0) before the next frame, as the JavaScript thread
//                        is with a completion and the next Run call
//         quit
//   --intra-threads and --no-spin change the engine's intra-op pool (for the evidence runs only;
//   the add-on uses the engine's defaults, as does this program without them).
//
// Answers carry per-frame medians (the whole cycle, from one frame's start to the next's, and the
// engine's Run alone; for handoff also the queue wait and the way back) and every probability.
#include <onnxruntime_cxx_api.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "program.h"

namespace {

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);  // the clock of process.hrtime.bigint()
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t Median(std::vector<int64_t> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

const CommandLine kCommandLine{
    "native_stream",
    "native_stream --model FILE --frames FILE --frame-length L [--intra-threads N] [--no-spin]"};

struct Options {
  std::string model, frames;
  long frameLength = 0;
  long intraThreads = 0;  // 0: the engine's default
  bool noSpin = false;
};

Options ParseArguments(int argc, char** argv) {
  Options options;
  kCommandLine.Walk(argc, argv, [&](const std::string& arg, auto& next) {
    if (arg == "--model") {
      options.model = next();
    } else if (arg == "--frames") {
      options.frames = next();
    } else if (arg == "--frame-length") {
      options.frameLength = kCommandLine.Count(next(), "--frame-length");
    } else if (arg == "--intra-threads") {
      options.intraThreads = kCommandLine.Count(next(), "--intra-threads");
    } else if (arg == "--no-spin") {
      options.noSpin = true;
    } else {
      return false;
    }
    return true;
  });
  if (options.model.empty() || options.frames.empty() || options.frameLength <= 0) {
    kCommandLine.Fail("--model, --frames and --frame-length are required");
  }
  return options;
}

// Timestamps of one frame (CLOCK_MONOTONIC ns): handed over, engine start and end, caller woken.
struct FrameTimes {
  int64_t submit = 0, start = 0, end = 0, woken = 0;
};

class Stream {
 public:
  explicit Stream(const Options& options)
      : frameLength(options.frameLength),
        env(ORT_LOGGING_LEVEL_WARNING, "native_stream"),
        sessionOptions(MakeOptions(options)),
        session(env, options.model.c_str(), sessionOptions),
        memoryInfo(Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault)) {
    std::ifstream file(options.frames, std::ios::binary | std::ios::ate);
    if (!file) throw std::runtime_error("cannot open " + options.frames);
    size_t bytes = static_cast<size_t>(file.tellg());
    samples.resize(bytes / sizeof(float));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(bytes));
    frameCount = samples.size() / static_cast<size_t>(frameLength);
  }

  size_t frameCount = 0;

  // Runs frame `index` with the carried state; returns its probability and keeps its stateN.
  float RunFrame(size_t index, FrameTimes& times) {
    if (index == 0) {
      std::fill(zeroState.begin(), zeroState.end(), 0.0f);
      state = Ort::Value::CreateTensor<float>(memoryInfo, zeroState.data(), zeroState.size(),
                                              kStateShape.data(), kStateShape.size());
    }
    const std::array<int64_t, 2> inputShape{1, frameLength};
    std::array<Ort::Value, 3> values{
        Ort::Value::CreateTensor<float>(memoryInfo, samples.data() + index * frameLength,
                                        static_cast<size_t>(frameLength), inputShape.data(),
                                        inputShape.size()),
        std::move(state), Ort::Value::CreateTensor<int64_t>(memoryInfo, &sampleRate, 1, nullptr, 0)};
    times.start = NowNs();
    std::vector<Ort::Value> outputs = session.Run(Ort::RunOptions{nullptr}, kInputNames.data(), values.data(),
                                                  values.size(), kOutputNames.data(), kOutputNames.size());
    times.end = NowNs();
    state = std::move(outputs[1]);
    return outputs[0].GetTensorData<float>()[0];
  }

  // `pauseUs` < 0: back to back; >= 0: sleep that long between frames.
  std::string Sequential(size_t frames, long pauseUs) {
    std::vector<FrameTimes> times(frames);
    std::vector<float> probs(frames);
    for (size_t i = 0; i < frames; ++i) {
      times[i].submit = NowNs();
      probs[i] = RunFrame(i, times[i]);
      if (pauseUs >= 0) std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
    }
    return Answer(pauseUs < 0 ? "seq" : "pause", 1, times, probs);
  }

  // Frames handed to `threads` waiting threads one at a time, as the add-on's work pool gets them.
  std::string Handoff(size_t threads, size_t frames, long busyUs) {
    std::vector<FrameTimes> times(frames);
    std::vector<float> probs(frames);
    std::mutex mutex;
    std::condition_variable wake;
    long pending = -1;  // index of the frame waiting for a thread, -1 for none
    bool stop = false;
    std::string failure;
    int done = eventfd(0, EFD_CLOEXEC);
    if (done < 0) throw std::runtime_error("eventfd failed");
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (;;) {
          long index;
          {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [&] { return stop || pending >= 0; });
            if (stop) return;
            index = pending;
            pending = -1;
          }
          try {
            probs[index] = RunFrame(static_cast<size_t>(index), times[index]);
          } catch (const std::exception& e) {
            failure = e.what();
          }
          uint64_t one = 1;
          if (write(done, &one, sizeof one) != sizeof one) std::abort();
        }
      });
    }
    for (size_t i = 0; i < frames && failure.empty(); ++i) {
      times[i].submit = NowNs();
      {
        std::lock_guard<std::mutex> lock(mutex);
        pending = static_cast<long>(i);
      }
      wake.notify_one();
      uint64_t count;
      if (read(done, &count, sizeof count) != sizeof count) std::abort();
      times[i].woken = NowNs();
      while (NowNs() < times[i].woken + busyUs * 1000) {
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    wake.notify_all();
    for (auto& thread : pool) thread.join();
    close(done);
    if (!failure.empty()) throw std::runtime_error(failure);
    return Answer("handoff", threads, times, probs);
  }

 private:
  static Ort::SessionOptions MakeOptions(const Options& options) {
    Ort::SessionOptions result;
    if (options.intraThreads > 0) result.SetIntraOpNumThreads(static_cast<int>(options.intraThreads));
    if (options.noSpin) result.AddConfigEntry("session.intra_op.allow_spinning", "0");
    return result;
  }

  static std::string Answer(const char* mode, size_t threads, const std::vector<FrameTimes>& times,
                            const std::vector<float>& probs) {
    std::vector<int64_t> cycle, run, queue, back;
    for (size_t i = 0; i < times.size(); ++i) {
      if (i + 1 < times.size()) cycle.push_back(times[i + 1].submit - times[i].submit);
      run.push_back(times[i].end - times[i].start);
      queue.push_back(times[i].start - times[i].submit);
      back.push_back(times[i].woken - times[i].end);
    }
    std::ostringstream out;
    out << "{\"mode\":\"" << mode << "\",\"threads\":" << threads << ",\"frames\":" << times.size()
        << ",\"cycleNs\":" << Median(cycle) << ",\"runNs\":" << Median(run);
    // Only a hand-off has a queue and a way back.
    if (std::string(mode) == "handoff")
      out << ",\"queueNs\":" << Median(queue) << ",\"backNs\":" << Median(back);
    out << ",\"probs\":[";
    out.precision(9);
    for (size_t i = 0; i < probs.size(); ++i) out << (i ? "," : "") << probs[i];
    out << "]}";
    return out.str();
  }

  static constexpr std::array<int64_t, 3> kStateShape{2, 1, 128};
  static constexpr std::array<const char*, 3> kInputNames{"input", "state", "sr"};
  static constexpr std::array<const char*, 2> kOutputNames{"output", "stateN"};

  long frameLength;
  Ort::Env env;
  Ort::SessionOptions sessionOptions;
  Ort::Session session;
  Ort::MemoryInfo memoryInfo;
  std::vector<float> samples;
  std::array<float, 2 * 128> zeroState{};
  int64_t sampleRate = 16000;
  Ort::Value state{nullptr};
};

}  // namespace

int main(int argc, char** argv) {
  // The headers are newer than the engine: ask for the engine's own API version.
  Ort::InitApi(OrtGetApiBase()->GetApi(20));
  Options options = ParseArguments(argc, argv);
  // Sleeps of the pause mode last what they are asked for, not up to 50 us more.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  try {
    Stream stream(options);
    std::cout << "{\"ready\":true,\"frames\":" << stream.frameCount << "}" << std::endl;
    ServeCommands([&](const std::string& verb, std::istringstream& command, const std::string& line) {
      long a = -1, b = -1, c = 0;
      command >> a >> b;
      if (verb == "handoff" && !(command >> c)) c = 0;
      size_t frames = static_cast<size_t>(verb == "handoff" ? b : a);
      if (a < 0 || (verb != "seq" && b < 0) || frames > stream.frameCount) {
        return ErrorJson("bad command (or more frames than the file holds): " + line);
      }
      if (verb == "seq") return stream.Sequential(frames, -1);
      if (verb == "pause") return stream.Sequential(frames, b);
      if (verb == "handoff") return stream.Handoff(std::max(1L, a), frames, std::max(0L, c));
      return ErrorJson("unknown command: " + line);
    });
  } catch (const std::exception& e) {
    std::cout << ErrorJson(e.what()) << std::endl;
    return 1;
  }
  return 0;
}
