// The runs inside the engine, process-wide, and their stopping at an environment's teardown and at
// process exit (teardown.h).
#include "teardown.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace {

char executingMarker;  // the address that marks the main thread's listener

// The runs inside the engine, process-wide, with the environment each belongs to. Node.js lets
// its work pool finish before the process exits or a worker's memory goes; a host whose own
// threads still execute runs then (Deno) would have the engine's static objects, or the inputs a
// run reads in place, destroyed under them. So an exit handler (registered when the first run
// starts, after the engine's load-time statics, so it runs before their destructors) and each
// environment's teardown hook stop the runs concerned and wait up to 5 s for them to leave the
// engine; runs of theirs that start afterwards skip it. Never destroyed: a run may still leave
// after a wait has given up.
//
// Node.js runs the runs still queued before either of those: process.exit() lets the work pool
// finish its queue before exit() (uv_library_shutdown), and a worker's teardown waits for its
// queued work before its cleanup hooks. So each environment's "exit" event of `process` (the last
// JavaScript of a process.exit(), an uncaught exception or a natural end) closes it too, and the
// main thread's closes them all: the runs still queued then skip the engine, and an exit waits only
// for the runs already inside it.
struct ExecutingRuns {
  std::mutex mutex;
  std::condition_variable left;
  std::map<Ort::RunOptions*, napi_env> runs;
  std::set<napi_env> watched;  // environments with a teardown hook
  // Environments torn down, the latest last: their later runs skip the engine. Such a run is one
  // already queued when its environment went, so only the last few can still have one; an address
  // used again by a new environment leaves the list when that one is watched.
  std::deque<napi_env> closed;
  bool exiting = false;
};
constexpr size_t kClosedKept = 64;

void Close(ExecutingRuns& executing, napi_env env) {
  if (std::find(executing.closed.begin(), executing.closed.end(), env) != executing.closed.end()) return;
  executing.closed.push_back(env);
  if (executing.closed.size() > kClosedKept) executing.closed.pop_front();
}
ExecutingRuns& Executing() {
  static auto* executing = new ExecutingRuns();
  return *executing;
}

// Stops the runs of `env` (of every environment when null) and waits up to 5 s for them.
void StopRuns(ExecutingRuns& executing, std::unique_lock<std::mutex>& lock, napi_env env) {
  auto mine = [&] {
    for (const auto& [options, runEnv] : executing.runs) {
      if (!env || runEnv == env) return true;
    }
    return false;
  };
  for (const auto& [options, runEnv] : executing.runs) {
    if (!env || runEnv == env) options->SetTerminate();
  }
  // Against the system clock: the steady clock's wait needs a newer C library than the engine's.
  executing.left.wait_until(lock, std::chrono::system_clock::now() + std::chrono::seconds(5),
                            [&] { return !mine(); });
}

void StopRunsAtExit() {
  ExecutingRuns& executing = Executing();
  std::unique_lock<std::mutex> lock(executing.mutex);
  executing.exiting = true;
  StopRuns(executing, lock, nullptr);
}

// An environment's teardown, such as a terminated worker's.
void StopRunsOfEnv(void* arg) {
  auto env = static_cast<napi_env>(arg);
  ExecutingRuns& executing = Executing();
  std::unique_lock<std::mutex> lock(executing.mutex);
  executing.watched.erase(env);
  Close(executing, env);
  StopRuns(executing, lock, env);
}

// The "exit" listener of an environment's `process`; its data is non-null on the main thread.
napi_value OnExit(napi_env env, napi_callback_info info) {
  void* mainThread = nullptr;
  napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &mainThread);
  // An "exit" event that a program emits itself, outside an exit, is ignored: Node.js marks a
  // process that is really exiting.
  napi_value global, process, exitingFlag;
  bool manual = false;
  if (napi_get_global(env, &global) == napi_ok &&
      napi_get_named_property(env, global, "process", &process) == napi_ok &&
      napi_get_named_property(env, process, "_exiting", &exitingFlag) == napi_ok) {
    napi_valuetype type;
    bool value = true;
    if (napi_typeof(env, exitingFlag, &type) == napi_ok && type == napi_boolean &&
        napi_get_value_bool(env, exitingFlag, &value) == napi_ok)
      manual = !value;
  }
  if (manual) return nullptr;
  ExecutingRuns& executing = Executing();
  std::lock_guard<std::mutex> lock(executing.mutex);
  if (mainThread) executing.exiting = true;
  Close(executing, env);
  return nullptr;
}

// `object[name]` when it is a function.
bool FunctionProperty(napi_env env, napi_value object, const char* name, napi_value* result) {
  napi_valuetype type;
  return napi_get_named_property(env, object, name, result) == napi_ok &&
         napi_typeof(env, *result, &type) == napi_ok && type == napi_function;
}

// True on a host that says this is the main thread (process.getBuiltinModule, where it exists).
bool IsMainThread(napi_env env, napi_value process) {
  napi_value getBuiltin, name, threads, isMain;
  bool main = false;
  if (!FunctionProperty(env, process, "getBuiltinModule", &getBuiltin) ||
      napi_create_string_utf8(env, "node:worker_threads", NAPI_AUTO_LENGTH, &name) != napi_ok ||
      napi_call_function(env, process, getBuiltin, 1, &name, &threads) != napi_ok ||
      napi_get_named_property(env, threads, "isMainThread", &isMain) != napi_ok ||
      napi_get_value_bool(env, isMain, &main) != napi_ok)
    return false;
  return main;
}

}  // namespace

void ListenForExit(napi_env env) {
  napi_value global, process, prepend, event, listener;
  napi_valuetype type;
  if (napi_get_global(env, &global) != napi_ok ||
      napi_get_named_property(env, global, "process", &process) != napi_ok ||
      napi_typeof(env, process, &type) != napi_ok || type != napi_object ||
      !FunctionProperty(env, process, "prependListener", &prepend))
    return;
  void* mainThread = IsMainThread(env, process) ? &executingMarker : nullptr;
  napi_value args[2];
  if (napi_create_string_utf8(env, "exit", NAPI_AUTO_LENGTH, &event) == napi_ok &&
      napi_create_function(env, "onnxCpuSessionExit", NAPI_AUTO_LENGTH, OnExit, mainThread, &listener) ==
          napi_ok) {
    args[0] = event;
    args[1] = listener;
    napi_call_function(env, process, prepend, 2, args, nullptr);
  }
  // A host whose `process` refuses any of this keeps the teardown hook and the exit handler only.
  bool pending = false;
  napi_value ignored;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending)
    napi_get_and_clear_last_exception(env, &ignored);
}

void WatchEnv(napi_env env) {
  ExecutingRuns& executing = Executing();
  std::lock_guard<std::mutex> lock(executing.mutex);
  if (!executing.watched.insert(env).second) return;
  executing.closed.erase(std::remove(executing.closed.begin(), executing.closed.end(), env),
                         executing.closed.end());
  napi_add_env_cleanup_hook(env, StopRunsOfEnv, env);
}

EngineRunGuard::EngineRunGuard(napi_env env, Ort::RunOptions& options) : options(options) {
  static const int registered = std::atexit(StopRunsAtExit);  // once, on the first run
  (void)registered;
  ExecutingRuns& executing = Executing();
  std::lock_guard<std::mutex> lock(executing.mutex);
  if (executing.exiting ||
      std::find(executing.closed.begin(), executing.closed.end(), env) != executing.closed.end())
    return;
  executing.runs.emplace(&options, env);
  admitted = true;
}

EngineRunGuard::~EngineRunGuard() {
  if (!admitted) return;
  ExecutingRuns& executing = Executing();
  std::lock_guard<std::mutex> lock(executing.mutex);
  executing.runs.erase(&options);
  executing.left.notify_all();
}
