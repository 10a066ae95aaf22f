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

#include "text.h"

// One output of a run: the engine's value and the facts the JavaScript thread needs to deliver it.
struct RunOutput {
  Ort::Value value{nullptr};
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  size_t count = 0;             // elements
  size_t byteLength = 0;        // bytes of the buffer to deliver
  const void* bytes = nullptr;  // the value's own bytes, valid while `value` is held
  std::string shape;            // the dimensions' decimal text, "2,7" ("" for a scalar)
  std::string error;            // why it cannot be delivered; empty when it can
  // For an output that is not a fixed-width tensor, what the pool thread read from it (text.h).
  TextPayload text;

  // Whether it is delivered from `text`; the facts above are taken for the others.
  bool DeliveredAsText() const { return text.form != TextPayload::Form::kNone || !text.refusal.empty(); }
};
using RunOutputs = std::vector<RunOutput>;

// Pool thread, after the engine's run: the facts of `output.value`, or the reason it has no bytes
// to deliver. Never throws.
void TakeFacts(RunOutput& output);

// JavaScript thread: a new ArrayBuffer holding the output's bytes, carrying its dimensions under
// `shapeKey`. Throws std::runtime_error with the output's `error` when it has one.
Napi::ArrayBuffer DeliverOutput(Napi::Env env, const RunOutput& output, Napi::Name shapeKey);

// The engine values of one session's finished runs on their way to release. A completion that
// sees other runs of the session in flight hands its outputs here instead of releasing them on the
// JavaScript thread, and the next run to start releases them on its pool thread before it enters
// the engine. At most one run's outputs wait at a time (a completion finding some still there
// releases those itself), and whatever waits when the session record goes is released then, before
// the engine session. One run alone releases its own, on the JavaScript thread, which is faster
// than a hand-off. Lock-free: the hand-off is one atomic exchange each way.
class FinishedOutputs {
 public:
  FinishedOutputs() = default;
  FinishedOutputs(const FinishedOutputs&) = delete;
  FinishedOutputs& operator=(const FinishedOutputs&) = delete;
  ~FinishedOutputs();

  // JavaScript thread: a run of the session queued (Queued), and gone (Done: its worker deleted,
  // or its queueing failed). Only that thread counts.
  void Queued() { ++inFlight; }
  void Done() { --inFlight; }
  // Pool thread, when a run starts. `release` is false when the run is not admitted into the
  // engine (its environment or the process is going): what waits is then left to the session.
  void Started(bool release);
  // JavaScript thread, once a run's outputs are delivered: takes them when other runs of the
  // session are in flight, else leaves them to their holder, which releases them as before.
  void Finished(RunOutputs& outputs);

 private:
  static void Release(RunOutputs* outputs) { delete outputs; }

  int inFlight = 0;  // runs of the session queued and not yet deleted
  std::atomic<RunOutputs*> parked{nullptr};
};
