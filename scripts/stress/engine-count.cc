// LD_PRELOAD shim for the stress scripts that counts the engine objects a process creates and
// releases, by kind, without changing any call: how many are alive at any moment.
//
// It defines OrtGetApiBase, so the add-on gets a copy of the engine's API table (version 20) in
// which the calls that create or release an object are wrapped. Counted kinds: environments,
// session options, sessions, values (tensors made over caller memory or in the engine's, the
// outputs a run fills in, the elements of sequences and maps), memory descriptions, run options, type infos, tensor type-and-shape infos.
//
// Once the process has asked for the table, a thread writes the counts to the file named by
// OCS_ENGINE_COUNTS every 100 ms (and once more at exit), one kind per line:
//   <kind> <created> <released>
// written to a temporary name and renamed, so a reader never sees half a file. A last line
// describes glibc's heap (refreshed every second; zeros under another allocator):
//   malloc <bytes in use> <bytes free but kept> <arenas>
// in use: mallinfo2's uordblks + hblkhd (chunks handed out and mmapped blocks); free but kept:
// fordblks (free chunks inside the arenas); arenas: the <heap> elements of malloc_info.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "../../bench/engine_interpose.h"

namespace {

enum Kind {
  kEnv,
  kSessionOptions,
  kSession,
  kValue,
  kMemoryInfo,
  kRunOptions,
  kTypeInfo,
  kTensorInfo,
  kKinds
};
const char* const kKindNames[] = {"env",         "session-options", "session",   "value",
                                  "memory-info", "run-options",     "type-info", "tensor-info"};

struct Count {
  std::atomic<long long> created{0};
  std::atomic<long long> released{0};
};
Count counts[kKinds];

struct Counted {
  static constexpr const char* kName = "engine-count";
  static void Wrap(OrtApi& table);
};
using Engine = EngineInterpose<Counted>;

// Counts the object a create call gave back, if it succeeded. Each wrapper makes the call in a
// statement of its own before reading *out: the order in which a call's arguments are evaluated
// is unspecified.
OrtStatus* Created(Kind kind, OrtStatus* status, const void* object) {
  if (status == nullptr && object != nullptr) counts[kind].created++;
  return status;
}
void Released(Kind kind, const void* object) {
  if (object != nullptr) counts[kind].released++;
}

struct Heap {
  unsigned long long inUse = 0, freeKept = 0, arenas = 0;
};
Heap heap;

Heap ReadHeap() {
  Heap h;
  struct mallinfo2 info = mallinfo2();
  h.inUse = info.uordblks + info.hblkhd;
  h.freeKept = info.fordblks;
  char* xml = nullptr;
  size_t length = 0;
  FILE* stream = open_memstream(&xml, &length);
  if (stream != nullptr) {
    malloc_info(0, stream);
    std::fclose(stream);
    for (const char* p = xml; (p = std::strstr(p, "<heap nr=")) != nullptr; ++p) h.arenas++;
    std::free(xml);
  }
  return h;
}

// The writer thread and the exit handler both write: one at a time, through the same temporary.
std::mutex writing;

void WriteCounts() {
  const char* path = std::getenv("OCS_ENGINE_COUNTS");
  if (path == nullptr) return;
  std::lock_guard<std::mutex> lock(writing);
  std::string partial = std::string(path) + "." + std::to_string(getpid()) + ".tmp";
  FILE* out = std::fopen(partial.c_str(), "w");
  if (out == nullptr) return;
  for (int k = 0; k < kKinds; ++k) {
    std::fprintf(out, "%s %lld %lld\n", kKindNames[k], counts[k].created.load(), counts[k].released.load());
  }
  std::fprintf(out, "malloc %llu %llu %llu\n", heap.inUse, heap.freeKept, heap.arenas);
  std::fclose(out);
  std::rename(partial.c_str(), path);
}

OrtStatus* ORT_API_CALL CreateEnv(OrtLoggingLevel level, const char* id, OrtEnv** out) NO_EXCEPTION {
  OrtStatus* status = Engine::real->CreateEnv(level, id, out);
  return Created(kEnv, status, *out);
}
void ORT_API_CALL ReleaseEnv(OrtEnv* p) NO_EXCEPTION {
  Released(kEnv, p);
  Engine::real->ReleaseEnv(p);
}
OrtStatus* ORT_API_CALL CreateSessionOptions(OrtSessionOptions** out) NO_EXCEPTION {
  OrtStatus* status = Engine::real->CreateSessionOptions(out);
  return Created(kSessionOptions, status, *out);
}
OrtStatus* ORT_API_CALL CloneSessionOptions(const OrtSessionOptions* in,
                                            OrtSessionOptions** out) NO_EXCEPTION {
  OrtStatus* status = Engine::real->CloneSessionOptions(in, out);
  return Created(kSessionOptions, status, *out);
}
void ORT_API_CALL ReleaseSessionOptions(OrtSessionOptions* p) NO_EXCEPTION {
  Released(kSessionOptions, p);
  Engine::real->ReleaseSessionOptions(p);
}
OrtStatus* ORT_API_CALL CreateSession(const OrtEnv* env, const ORTCHAR_T* path,
                                      const OrtSessionOptions* options, OrtSession** out) NO_EXCEPTION {
  *out = nullptr;
  OrtStatus* status = Engine::real->CreateSession(env, path, options, out);
  return Created(kSession, status, *out);
}
OrtStatus* ORT_API_CALL CreateSessionFromArray(const OrtEnv* env, const void* data, size_t length,
                                               const OrtSessionOptions* options,
                                               OrtSession** out) NO_EXCEPTION {
  *out = nullptr;
  OrtStatus* status = Engine::real->CreateSessionFromArray(env, data, length, options, out);
  return Created(kSession, status, *out);
}
void ORT_API_CALL ReleaseSession(OrtSession* p) NO_EXCEPTION {
  Released(kSession, p);
  Engine::real->ReleaseSession(p);
}
OrtStatus* ORT_API_CALL CreateTensor(const OrtMemoryInfo* info, void* data, size_t length,
                                     const int64_t* shape, size_t rank, ONNXTensorElementDataType type,
                                     OrtValue** out) NO_EXCEPTION {
  OrtStatus* status =
      Engine::real->CreateTensorWithDataAsOrtValue(info, data, length, shape, rank, type, out);
  return Created(kValue, status, *out);
}
// A tensor in memory the engine allocates (string tensors).
OrtStatus* ORT_API_CALL CreateTensorAsOrtValue(OrtAllocator* allocator, const int64_t* shape, size_t rank,
                                               ONNXTensorElementDataType type, OrtValue** out) NO_EXCEPTION {
  OrtStatus* status = Engine::real->CreateTensorAsOrtValue(allocator, shape, rank, type, out);
  return Created(kValue, status, *out);
}
// An element of a sequence, or a map's keys or values.
OrtStatus* ORT_API_CALL GetValue(const OrtValue* value, int index, OrtAllocator* allocator,
                                 OrtValue** out) NO_EXCEPTION {
  OrtStatus* status = Engine::real->GetValue(value, index, allocator, out);
  return Created(kValue, status, *out);
}
// The outputs the caller left empty are the ones the engine creates.
OrtStatus* ORT_API_CALL Run(OrtSession* session, const OrtRunOptions* options, const char* const* inputNames,
                            const OrtValue* const* inputs, size_t inputCount, const char* const* outputNames,
                            size_t outputCount, OrtValue** outputs) NO_EXCEPTION {
  bool* wasEmpty = static_cast<bool*>(std::calloc(outputCount + 1, sizeof(bool)));
  for (size_t i = 0; i < outputCount; ++i) wasEmpty[i] = outputs[i] == nullptr;
  OrtStatus* status =
      Engine::real->Run(session, options, inputNames, inputs, inputCount, outputNames, outputCount, outputs);
  for (size_t i = 0; i < outputCount; ++i) {
    if (wasEmpty[i] && outputs[i] != nullptr) counts[kValue].created++;
  }
  std::free(wasEmpty);
  return status;
}
void ORT_API_CALL ReleaseValue(OrtValue* p) NO_EXCEPTION {
  Released(kValue, p);
  Engine::real->ReleaseValue(p);
}
OrtStatus* ORT_API_CALL CreateCpuMemoryInfo(OrtAllocatorType type, OrtMemType memType,
                                            OrtMemoryInfo** out) NO_EXCEPTION {
  OrtStatus* status = Engine::real->CreateCpuMemoryInfo(type, memType, out);
  return Created(kMemoryInfo, status, *out);
}
void ORT_API_CALL ReleaseMemoryInfo(OrtMemoryInfo* p) NO_EXCEPTION {
  Released(kMemoryInfo, p);
  Engine::real->ReleaseMemoryInfo(p);
}
OrtStatus* ORT_API_CALL CreateRunOptions(OrtRunOptions** out) NO_EXCEPTION {
  OrtStatus* status = Engine::real->CreateRunOptions(out);
  return Created(kRunOptions, status, *out);
}
void ORT_API_CALL ReleaseRunOptions(OrtRunOptions* p) NO_EXCEPTION {
  Released(kRunOptions, p);
  Engine::real->ReleaseRunOptions(p);
}
OrtStatus* ORT_API_CALL SessionGetInputTypeInfo(const OrtSession* s, size_t i,
                                                OrtTypeInfo** out) NO_EXCEPTION {
  OrtStatus* status = Engine::real->SessionGetInputTypeInfo(s, i, out);
  return Created(kTypeInfo, status, *out);
}
OrtStatus* ORT_API_CALL SessionGetOutputTypeInfo(const OrtSession* s, size_t i,
                                                 OrtTypeInfo** out) NO_EXCEPTION {
  OrtStatus* status = Engine::real->SessionGetOutputTypeInfo(s, i, out);
  return Created(kTypeInfo, status, *out);
}
OrtStatus* ORT_API_CALL GetTypeInfo(const OrtValue* v, OrtTypeInfo** out) NO_EXCEPTION {
  OrtStatus* status = Engine::real->GetTypeInfo(v, out);
  return Created(kTypeInfo, status, *out);
}
// The element type of a sequence, the value type of a map, the contained type of an optional.
OrtStatus* ORT_API_CALL GetSequenceElementType(const OrtSequenceTypeInfo* info, OrtTypeInfo** out) NO_EXCEPTION {
  OrtStatus* status = Engine::real->GetSequenceElementType(info, out);
  return Created(kTypeInfo, status, *out);
}
OrtStatus* ORT_API_CALL GetMapValueType(const OrtMapTypeInfo* info, OrtTypeInfo** out) NO_EXCEPTION {
  OrtStatus* status = Engine::real->GetMapValueType(info, out);
  return Created(kTypeInfo, status, *out);
}
OrtStatus* ORT_API_CALL GetOptionalContainedType(const OrtOptionalTypeInfo* info, OrtTypeInfo** out) NO_EXCEPTION {
  OrtStatus* status = Engine::real->GetOptionalContainedTypeInfo(info, out);
  return Created(kTypeInfo, status, *out);
}
void ORT_API_CALL ReleaseTypeInfo(OrtTypeInfo* p) NO_EXCEPTION {
  Released(kTypeInfo, p);
  Engine::real->ReleaseTypeInfo(p);
}
OrtStatus* ORT_API_CALL GetTensorTypeAndShape(const OrtValue* v,
                                              OrtTensorTypeAndShapeInfo** out) NO_EXCEPTION {
  OrtStatus* status = Engine::real->GetTensorTypeAndShape(v, out);
  return Created(kTensorInfo, status, *out);
}
void ORT_API_CALL ReleaseTensorTypeAndShapeInfo(OrtTensorTypeAndShapeInfo* p) NO_EXCEPTION {
  Released(kTensorInfo, p);
  Engine::real->ReleaseTensorTypeAndShapeInfo(p);
}

void Counted::Wrap(OrtApi& table) {
  table.CreateEnv = CreateEnv;
  table.ReleaseEnv = ReleaseEnv;
  table.CreateSessionOptions = CreateSessionOptions;
  table.CloneSessionOptions = CloneSessionOptions;
  table.ReleaseSessionOptions = ReleaseSessionOptions;
  table.CreateSession = CreateSession;
  table.CreateSessionFromArray = CreateSessionFromArray;
  table.ReleaseSession = ReleaseSession;
  table.CreateTensorWithDataAsOrtValue = CreateTensor;
  table.CreateTensorAsOrtValue = CreateTensorAsOrtValue;
  table.GetValue = GetValue;
  table.Run = Run;
  table.ReleaseValue = ReleaseValue;
  table.CreateCpuMemoryInfo = CreateCpuMemoryInfo;
  table.ReleaseMemoryInfo = ReleaseMemoryInfo;
  table.CreateRunOptions = CreateRunOptions;
  table.ReleaseRunOptions = ReleaseRunOptions;
  table.SessionGetInputTypeInfo = SessionGetInputTypeInfo;
  table.SessionGetOutputTypeInfo = SessionGetOutputTypeInfo;
  table.GetTypeInfo = GetTypeInfo;
  table.GetSequenceElementType = GetSequenceElementType;
  table.GetMapValueType = GetMapValueType;
  table.GetOptionalContainedTypeInfo = GetOptionalContainedType;
  table.ReleaseTypeInfo = ReleaseTypeInfo;
  table.GetTensorTypeAndShape = GetTensorTypeAndShape;
  table.ReleaseTensorTypeAndShapeInfo = ReleaseTensorTypeAndShapeInfo;
  // Only a process that uses the engine writes the file (a child it starts inherits the preload).
  std::thread([] {
    for (int tick = 0;; ++tick) {
      if (tick % 10 == 0) {
        Heap fresh = ReadHeap();
        std::lock_guard<std::mutex> lock(writing);
        heap = fresh;
      }
      WriteCounts();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }).detach();
}

__attribute__((destructor)) void WriteAtExit() {
  if (Engine::real != nullptr) WriteCounts();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const OrtApiBase* OrtGetApiBase(void) NO_EXCEPTION {
  return Engine::Base();
}
