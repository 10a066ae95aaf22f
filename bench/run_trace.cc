// Bench-only LD_PRELOAD shim that timestamps a program's engine calls without changing them.
//
// It defines OrtGetApiBase, so a program (the add-on inside Node.js, or build/bench/native_stream)
// that asks for the engine's API table gets a copy of the real table in which a few entries are
// wrapped: each wrapper records CLOCK_MONOTONIC nanoseconds (the clock of process.hrtime.bigint())
// and the calling thread's id, then calls the real entry. The add-on's JavaScript-thread work is
// bracketed by these calls: its Run makes one tensor per input (a build that makes them on the pool
// thread, before the engine's Run, makes none there), the pool thread calls the engine's Run, the
// completion asks IsTensor of each output first and releases the values last.
//
// At exit the events are written to the file named by OCS_RUN_TRACE, one per line:
//   <event> <thread id> <ns>     event: run-start run-end memory-info memory-info-release
//                                       tensor-create is-tensor value-release
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine_interpose.h"

namespace {

enum Event : uint8_t {
  kRunStart,
  kRunEnd,
  kMemoryInfo,
  kMemoryInfoRelease,
  kTensorCreate,
  kIsTensor,
  kValueRelease
};
const char* const kEventNames[] = {"run-start",     "run-end",   "memory-info",  "memory-info-release",
                                   "tensor-create", "is-tensor", "value-release"};

struct Record {
  int64_t ns;
  int32_t tid;
  Event event;
};

constexpr size_t kCapacity = 1 << 22;  // 4 Mi events, 64 MiB: far more than a benchmark makes
Record* records = nullptr;
std::atomic<size_t> recorded{0};

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void Note(Event event) {
  thread_local const int32_t tid = static_cast<int32_t>(syscall(SYS_gettid));
  int64_t ns = NowNs();
  size_t slot = recorded.fetch_add(1, std::memory_order_relaxed);
  if (slot < kCapacity) records[slot] = {ns, tid, event};
}

struct Traced {
  static constexpr const char* kName = "run_trace";
  static void Wrap(OrtApi& table);
};
using Engine = EngineInterpose<Traced>;

OrtStatus* ORT_API_CALL TracedRun(OrtSession* session, const OrtRunOptions* options,
                                  const char* const* inputNames, const OrtValue* const* inputs,
                                  size_t inputCount, const char* const* outputNames, size_t outputCount,
                                  OrtValue** outputs) NO_EXCEPTION {
  Note(kRunStart);
  OrtStatus* status =
      Engine::real->Run(session, options, inputNames, inputs, inputCount, outputNames, outputCount, outputs);
  Note(kRunEnd);
  return status;
}

OrtStatus* ORT_API_CALL TracedCreateCpuMemoryInfo(OrtAllocatorType type, OrtMemType memType,
                                                  OrtMemoryInfo** out) NO_EXCEPTION {
  Note(kMemoryInfo);
  return Engine::real->CreateCpuMemoryInfo(type, memType, out);
}

void ORT_API_CALL TracedReleaseMemoryInfo(OrtMemoryInfo* info) NO_EXCEPTION {
  Engine::real->ReleaseMemoryInfo(info);
  Note(kMemoryInfoRelease);
}

OrtStatus* ORT_API_CALL TracedCreateTensor(const OrtMemoryInfo* info, void* data, size_t length,
                                           const int64_t* shape, size_t rank, ONNXTensorElementDataType type,
                                           OrtValue** out) NO_EXCEPTION {
  Note(kTensorCreate);
  return Engine::real->CreateTensorWithDataAsOrtValue(info, data, length, shape, rank, type, out);
}

OrtStatus* ORT_API_CALL TracedIsTensor(const OrtValue* value, int* out) NO_EXCEPTION {
  Note(kIsTensor);
  return Engine::real->IsTensor(value, out);
}

void ORT_API_CALL TracedReleaseValue(OrtValue* value) NO_EXCEPTION {
  Engine::real->ReleaseValue(value);
  Note(kValueRelease);
}

void Traced::Wrap(OrtApi& table) {
  records = static_cast<Record*>(std::calloc(kCapacity, sizeof(Record)));
  table.Run = TracedRun;
  table.CreateCpuMemoryInfo = TracedCreateCpuMemoryInfo;
  table.ReleaseMemoryInfo = TracedReleaseMemoryInfo;
  table.CreateTensorWithDataAsOrtValue = TracedCreateTensor;
  table.IsTensor = TracedIsTensor;
  table.ReleaseValue = TracedReleaseValue;
}

__attribute__((destructor)) void WriteTrace() {
  const char* path = std::getenv("OCS_RUN_TRACE");
  if (path == nullptr || records == nullptr) return;
  FILE* out = std::fopen(path, "w");
  if (out == nullptr) return;
  size_t count = recorded.load();
  if (count > kCapacity) std::fprintf(out, "overflow %zu 0\n", count - kCapacity);
  for (size_t i = 0; i < count && i < kCapacity; ++i) {
    std::fprintf(out, "%s %d %lld\n", kEventNames[records[i].event], records[i].tid,
                 static_cast<long long>(records[i].ns));
  }
  std::fclose(out);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const OrtApiBase* OrtGetApiBase(void) NO_EXCEPTION {
  return Engine::Base();
}
