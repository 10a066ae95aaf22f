// Stopping the runs inside the engine when their JavaScript environment is torn down or the
// process exits, so that no run still reads inputs or engine statics that are being destroyed.
#pragma once

#include <node_api.h>
#include <onnxruntime_cxx_api.h>

// Makes the "exit" event of `env`'s process close it, and on the main thread every environment:
// runs still queued then skip the engine. Called once per environment when the module loads.
void ListenForExit(napi_env env);

// Makes the teardown of `env` (a worker's, or the main thread's) stop that environment's runs.
// Called on the JavaScript thread when an environment queues its first run; hooks each environment
// once.
void WatchEnv(napi_env env);

// Marks one run of `env` as inside the engine for the guard's lifetime, on the pool thread. A run
// whose environment or process is already going is not admitted and must skip the engine. While
// admitted, a teardown may call SetTerminate on `options` and waits (up to 5 s) for the guard to go.
class EngineRunGuard {
 public:
  EngineRunGuard(napi_env env, Ort::RunOptions& options);
  ~EngineRunGuard();
  EngineRunGuard(const EngineRunGuard&) = delete;
  EngineRunGuard& operator=(const EngineRunGuard&) = delete;

  bool Admitted() const { return admitted; }

 private:
  Ort::RunOptions& options;
  bool admitted = false;
};
