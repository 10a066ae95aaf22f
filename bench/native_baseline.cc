// The engine driven directly from C++: the baseline the benchmarks measure the add-on against.
//
// It loads one model with default session options (as the add-on does on an unrestricted machine),
// builds every input once over deterministic data (the same formula bench/inputs.js uses, so both
// sides compute the same thing), and times Ort::Session::Run, with the engine allocating the
// outputs. --intra-threads N sets the engine's intra-op thread count instead (bench/containers.js);
// --int64 NAME=V fills an INT64 input with V (the voice-activity model's sample rate).
//
//   native_baseline --model FILE [--dim NAME=D0,D1,...]... [--int64 NAME=V]... [--intra-threads N]
//                   [--runs N] [--threads T] [--warmup W]
//       One measurement, one JSON line on stdout, then exit.
//   native_baseline --model FILE [--dim ...]... --serve
//       Reads commands from stdin, one per line, and answers each with one JSON line:
//         seq N          N runs one after another, each timed on its own
//         conc T N       N runs shared by T threads calling Run on the one session at once
//         quit
//
// Every answer carries the checksum of the last run's first output (the sum of its elements
// read as float, in order), which the harness compares with the add-on's.
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "program.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A field of /proc/self/status in kB (VmRSS: resident now, VmHWM: peak since the last reset).
long StatusKb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, field.size() + 1, field + ":") == 0)
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// Sets the peak resident size (VmHWM) back to the current one, so later peaks are this run's own.
void ResetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// Deterministic element value: element i of the input whose name has byte sum `seed`.
// bench/inputs.js computes the same numbers (Math.imul, then >>> 0).
float FillValue(uint64_t i, uint32_t seed) {
  uint32_t x = static_cast<uint32_t>(i + seed) * 2654435761u;
  return static_cast<float>(static_cast<double>(x) / 4294967296.0 - 0.5);
}

uint32_t NameSeed(const std::string& name) {
  uint32_t seed = 0;
  for (unsigned char c : name) seed += c;
  return seed;
}

struct Options {
  std::string model;
  std::map<std::string, std::vector<int64_t>> dims;
  std::map<std::string, int64_t> int64s;
  long intraThreads = 0;  // 0: the engine's default
  bool serve = false;
  long runs = 1000;
  long threads = 1;
  long warmup = 10;
};

const CommandLine kCommandLine{
    "native_baseline",
    "native_baseline --model FILE [--dim NAME=D0,D1,...]... [--int64 NAME=V]... [--intra-threads N] "
    "[--serve | --runs N --threads T --warmup W]"};

Options ParseArguments(int argc, char** argv) {
  Options options;
  kCommandLine.Walk(argc, argv, [&](const std::string& arg, auto& next) {
    if (arg == "--model") {
      options.model = next();
    } else if (arg == "--dim") {
      std::string dimArg = next();
      size_t eq = dimArg.find('=');
      if (eq == std::string::npos) kCommandLine.Fail("--dim needs NAME=D0,D1,...: " + dimArg);
      std::vector<int64_t> shape;
      std::stringstream list(dimArg.substr(eq + 1));
      for (std::string item; std::getline(list, item, ',');)
        shape.push_back(kCommandLine.Count(item, "dimension"));
      options.dims[dimArg.substr(0, eq)] = shape;
    } else if (arg == "--int64") {
      std::string valueArg = next();
      size_t eq = valueArg.find('=');
      if (eq == std::string::npos) kCommandLine.Fail("--int64 needs NAME=VALUE: " + valueArg);
      options.int64s[valueArg.substr(0, eq)] = kCommandLine.Count(valueArg.substr(eq + 1), "--int64 value");
    } else if (arg == "--intra-threads") {
      options.intraThreads = kCommandLine.Count(next(), "--intra-threads");
    } else if (arg == "--serve") {
      options.serve = true;
    } else if (arg == "--runs") {
      options.runs = kCommandLine.Count(next(), "--runs");
    } else if (arg == "--threads") {
      options.threads = std::max(1L, kCommandLine.Count(next(), "--threads"));
    } else if (arg == "--warmup") {
      options.warmup = kCommandLine.Count(next(), "--warmup");
    } else {
      return false;
    }
    return true;
  });
  if (options.model.empty()) kCommandLine.Fail("--model is required");
  return options;
}

// One loaded model with its inputs, ready to run from any number of threads.
class Bench {
 public:
  explicit Bench(const Options& options)
      : env(ORT_LOGGING_LEVEL_WARNING, "native_baseline"),
        sessionOptions(MakeSessionOptions(options)),
        session(env, options.model.c_str(), sessionOptions) {
    Ort::AllocatorWithDefaultOptions allocator;
    Ort::MemoryInfo memoryInfo = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
    for (size_t i = 0; i < session.GetInputCount(); ++i) {
      std::string name = session.GetInputNameAllocated(i, allocator).get();
      Ort::TypeInfo typeInfo = session.GetInputTypeInfo(i);
      auto tensorInfo = typeInfo.GetTensorTypeAndShapeInfo();
      std::vector<int64_t> shape = tensorInfo.GetShape();
      auto int64Value = options.int64s.find(name);
      if (tensorInfo.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 && int64Value != options.int64s.end() &&
          std::none_of(shape.begin(), shape.end(), [](int64_t d) { return d < 0; })) {
        size_t count = 1;
        for (int64_t d : shape) count *= static_cast<size_t>(d);
        auto buffer = std::make_unique<int64_t[]>(count);
        std::fill(buffer.get(), buffer.get() + count, int64Value->second);
        inputValues.push_back(
            Ort::Value::CreateTensor<int64_t>(memoryInfo, buffer.get(), count, shape.data(), shape.size()));
        int64Buffers.push_back(std::move(buffer));
        inputNameTexts.push_back(name);
        continue;
      }
      if (tensorInfo.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        throw std::runtime_error("input " + name + " is not FLOAT; only FLOAT inputs (and INT64 ones given --int64) are filled");
      }
      auto given = options.dims.find(name);
      if (given != options.dims.end()) shape = given->second;
      size_t count = 1;
      for (int64_t d : shape) {
        if (d < 0)
          throw std::runtime_error("input " + name + " has an open dimension: pass --dim " + name + "=...");
        count *= static_cast<size_t>(d);
      }
      if (i == 0) {
        ResetPeakRss();
        rssBeforeInputsKb = StatusKb("VmRSS");
      }
      auto buffer = std::make_unique<float[]>(count);
      uint32_t seed = NameSeed(name);
      for (size_t k = 0; k < count; ++k) buffer[k] = FillValue(k, seed);
      inputBytes += count * sizeof(float);
      inputValues.push_back(
          Ort::Value::CreateTensor<float>(memoryInfo, buffer.get(), count, shape.data(), shape.size()));
      buffers.push_back(std::move(buffer));
      inputNameTexts.push_back(name);
    }
    for (size_t i = 0; i < session.GetOutputCount(); ++i) {
      outputNameTexts.push_back(session.GetOutputNameAllocated(i, allocator).get());
    }
    for (const auto& n : inputNameTexts) inputNames.push_back(n.c_str());
    for (const auto& n : outputNameTexts) outputNames.push_back(n.c_str());
  }

  // One engine run; the outputs are allocated by the engine and released on return.
  std::vector<Ort::Value> RunOnce() {
    return session.Run(runOptions, inputNames.data(), inputValues.data(), inputValues.size(),
                       outputNames.data(), outputNames.size());
  }

  double Checksum() {
    std::vector<Ort::Value> outputs = RunOnce();
    auto info = outputs.at(0).GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return 0;
    const float* data = outputs[0].GetTensorData<float>();
    double sum = 0;
    for (size_t k = 0; k < info.GetElementCount(); ++k) sum += data[k];
    return sum;
  }

  // N runs in turn, each timed from the call to its return.
  std::string Sequential(long runs) {
    std::vector<int64_t> times;
    times.reserve(static_cast<size_t>(runs));
    int64_t start = NowNs();
    for (long i = 0; i < runs; ++i) {
      int64_t t0 = NowNs();
      RunOnce();
      times.push_back(NowNs() - t0);
    }
    int64_t wall = NowNs() - start;
    std::sort(times.begin(), times.end());
    std::ostringstream out;
    out << "{\"mode\":\"seq\",\"runs\":" << runs << ",\"threads\":1,\"wallNs\":" << wall
        << ",\"medianNs\":" << (runs ? times[times.size() / 2] : 0)
        << ",\"p10Ns\":" << (runs ? times[times.size() / 10] : 0)
        << ",\"p90Ns\":" << (runs ? times[times.size() * 9 / 10] : 0)
        << ",\"p99Ns\":" << (runs ? times[times.size() * 99 / 100] : 0) << Tail() << "}";
    return out.str();
  }

  // N runs shared by T threads that all call Run on this session at the same time; the figure is
  // the wall time from starting the threads to the last run's return.
  std::string Concurrent(long threads, long runs) {
    std::atomic<long> next{0};
    std::atomic<bool> failed{false};
    std::string failure;
    std::vector<std::thread> pool;
    int64_t start = NowNs();
    for (long t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        try {
          while (next.fetch_add(1) < runs) RunOnce();
        } catch (const std::exception& e) {
          if (!failed.exchange(true)) failure = e.what();
        }
      });
    }
    for (auto& thread : pool) thread.join();
    int64_t wall = NowNs() - start;
    if (failed) throw std::runtime_error(failure);
    std::ostringstream out;
    out << "{\"mode\":\"conc\",\"runs\":" << runs << ",\"threads\":" << threads << ",\"wallNs\":" << wall
        << ",\"perRunNs\":" << (runs ? wall / runs : 0) << Tail() << "}";
    return out.str();
  }

  size_t inputBytes = 0;
  long rssBeforeInputsKb = 0;

 private:
  std::string Tail() {
    std::ostringstream out;
    out.precision(17);
    out << ",\"checksum\":" << Checksum() << ",\"inputBytes\":" << inputBytes
        << ",\"rssBeforeInputsKb\":" << rssBeforeInputsKb << ",\"peakRssKb\":" << StatusKb("VmHWM");
    return out.str();
  }

  static Ort::SessionOptions MakeSessionOptions(const Options& options) {
    Ort::SessionOptions made;  // the engine's defaults, as in the add-on
    if (options.intraThreads > 0) made.SetIntraOpNumThreads(static_cast<int>(options.intraThreads));
    return made;
  }

  Ort::Env env;
  Ort::SessionOptions sessionOptions;
  Ort::Session session;
  Ort::RunOptions runOptions;
  std::vector<std::unique_ptr<float[]>> buffers;
  std::vector<std::unique_ptr<int64_t[]>> int64Buffers;
  std::vector<std::string> inputNameTexts, outputNameTexts;
  std::vector<const char*> inputNames, outputNames;
  std::vector<Ort::Value> inputValues;
};

}  // namespace

int main(int argc, char** argv) {
  // The headers are newer than the engine: ask for the engine's own API version.
  Ort::InitApi(OrtGetApiBase()->GetApi(20));
  Options options = ParseArguments(argc, argv);
  try {
    Bench bench(options);
    if (!options.serve) {
      for (long i = 0; i < options.warmup; ++i) bench.RunOnce();
      std::cout << (options.threads == 1 ? bench.Sequential(options.runs)
                                         : bench.Concurrent(options.threads, options.runs))
                << std::endl;
      return 0;
    }
    std::cout << "{\"ready\":true,\"inputBytes\":" << bench.inputBytes << "}" << std::endl;
    ServeCommands([&](const std::string& verb, std::istringstream& command, const std::string& line) {
      if (verb == "seq") {
        long runs = 0;
        command >> runs;
        return bench.Sequential(runs);
      }
      if (verb == "conc") {
        long threads = 1, runs = 0;
        command >> threads >> runs;
        return bench.Concurrent(std::max(1L, threads), runs);
      }
      return ErrorJson("unknown command: " + line);
    });
  } catch (const std::exception& e) {
    std::cout << ErrorJson(e.what()) << std::endl;
    return 1;
  }
  return 0;
}
