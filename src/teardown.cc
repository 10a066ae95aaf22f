// The runs inside the engine, process-wide, and their stopping at an environment's teardown and at
// process exit (teardown.h).
#include "teardown.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

namespace {

// The runs inside the engine, process-wide, with the environment each belongs to. Node.js lets
// its work pool finish before the process exits or a worker's memory goes; a host whose own
// threads still execute runs then (Deno) would have the engine's static objects, or the inputs a
// run reads in place, destroyed under them. So an exit handler (registered when the first run
// starts, after the engine's load-time statics, so it runs before their destructors) and each
// environment's teardown hook stop the runs concerned and wait up to 5 s for them to leave the
// engine; runs of theirs that start afterwards skip it. Never destroyed: a run may still leave
// after a wait has given up.
struct ExecutingRuns {
  std::mutex mutex;
  std::condition_variable left;
  std::map<Ort::RunOptions*, napi_env> runs;
  std::set<napi_env> watched;  // environments with a teardown hook
  std::set<napi_env> closed;   // environments torn down: their later runs skip the engine
  bool exiting = false;
};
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
  executing.closed.insert(env);
  StopRuns(executing, lock, env);
}

}  // namespace

void WatchEnv(napi_env env) {
  ExecutingRuns& executing = Executing();
  std::lock_guard<std::mutex> lock(executing.mutex);
  if (!executing.watched.insert(env).second) return;
  executing.closed.erase(env);
  napi_add_env_cleanup_hook(env, StopRunsOfEnv, env);
}

EngineRunGuard::EngineRunGuard(napi_env env, Ort::RunOptions& options) : options(options) {
  static const int registered = std::atexit(StopRunsAtExit);  // once, on the first run
  (void)registered;
  ExecutingRuns& executing = Executing();
  std::lock_guard<std::mutex> lock(executing.mutex);
  if (executing.exiting || executing.closed.count(env)) return;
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
