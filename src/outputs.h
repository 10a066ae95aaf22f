// One run's outputs: what each is, taken on the pool thread once the engine has run, turned into an
// ArrayBuffer on the JavaScript thread, and the engine values then released, by a later run's pool
// thread while more runs are coming (outputs.cc).
#pragma once

#include <napi.h>
#include <onnxruntime_cxx_api.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

// One output of a run: the engine's value and the facts the JavaScript thread needs to deliver it.
struct RunOutput {
  Ort::Value value{nullptr};
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  size_t count = 0;             // elements
  size_t byteLength = 0;        // bytes of the buffer to deliver
  const void* bytes = nullptr;  // the value's own bytes, valid while `value` is held
  std::string shape;            // the dimensions' decimal text, "2,7" ("" for a scalar)
  std::string error;            // why it cannot be delivered; empty when it can
};
using RunOutputs = std::vector<RunOutput>;

// Pool thread, after the engine's run: the facts of `output.value`, or the reason it has no bytes
// to deliver. Never throws.
void TakeFacts(RunOutput& output);

// JavaScript thread: a new ArrayBuffer holding the output's bytes, carrying its dimensions under
// `shapeKey`. Throws std::runtime_error with the output's `error` when it has one.
Napi::ArrayBuffer DeliverOutput(Napi::Env env, const RunOutput& output, Napi::Name shapeKey);

// The engine values of one session's finished runs on their way to release. A completion that
// sees runs of the session queued and not yet started hands its outputs here instead of releasing
// them on the JavaScript thread; the next of those runs releases them on its pool thread before it
// enters the engine. At most one run's outputs wait at a time (a completion finding some still
// there releases those itself), and whatever waits when the session record goes is released then,
// before the engine session. Lock-free: the hand-off is one atomic exchange each way.
class FinishedOutputs {
 public:
  FinishedOutputs() = default;
  FinishedOutputs(const FinishedOutputs&) = delete;
  FinishedOutputs& operator=(const FinishedOutputs&) = delete;
  ~FinishedOutputs();

  // JavaScript thread, before a run of the session is queued; Unqueued() when queueing failed.
  void Queued() { waiting.fetch_add(1); }
  void Unqueued() { waiting.fetch_sub(1); }
  // Pool thread, when a run starts. `release` is false when the run is not admitted into the
  // engine (its environment or the process is going): the outputs are then left to the session.
  void Started(bool release);
  // JavaScript thread, once a run's outputs are delivered: takes them, or leaves them in place
  // (released by their holder, as before) when no run of the session is waiting.
  void Finished(RunOutputs& outputs);

 private:
  static void Release(RunOutputs* outputs) { delete outputs; }

  std::atomic<int> waiting{0};  // runs queued and not started
  std::atomic<RunOutputs*> parked{nullptr};
};
