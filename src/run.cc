// One inference: Run takes the caller's input memory as the inputs argument gives it and queues a
// worker; the worker makes the tensors over that memory and runs the engine on a pool thread, then
// calls back with the outputs.
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "addon.h"
#include "inputs.h"
#include "outputs.h"
#include "teardown.h"
#include "text.h"

namespace {

class OrtSessionRunWorker : public Napi::AsyncWorker {
 public:
  OrtSessionRunWorker(const Napi::Function& callback, std::shared_ptr<Ort::Env> env,
                      std::shared_ptr<Ort::Session> session, FinishedOutputs* finished)
      : Napi::AsyncWorker(callback), env(std::move(env)), session(std::move(session)), finished(finished) {}
  ~OrtSessionRunWorker() override {
    if (counted) finished->Done();
  }

  // Members are released in reverse order: the engine values first (the outputs' unless a later
  // run took them, outputs.h; the inputs' are released on the pool thread once the engine has run),
  // then what they borrow (the callers' typed arrays, the records whose names the lists point at),
  // then the share of the engine session, then the environment, which must outlive the session.
  std::shared_ptr<Ort::Env> env;
  std::shared_ptr<Ort::Session> session;
  FinishedOutputs* finished;  // the session's; null without a model
  bool counted = false;       // whether `finished` counts this run as in flight
  std::vector<std::shared_ptr<const OrtSessionNodeInfo>> heldRecords;
  std::vector<Napi::ObjectReference> heldArrays;
  std::vector<const char*> inputNames;
  std::vector<Ort::Value> inputValues;  // a typed array's made on the pool thread (tensorInputs)
  std::vector<TensorInput> tensorInputs;
  std::vector<const char*> outputNames;
  // The outputs that are not fixed-width tensors (strings, sequences of maps, ...), by index into
  // outputNames, whose payload Execute reads (text.h); empty for most models.
  std::vector<std::pair<size_t, const OrtSessionNodeInfo*>> textOutputs;
  RunOutputs runOutputs;       // filled on the pool thread, one per output name, once the engine has run
  std::string errorMessage;    // the last failure of the request, or of the engine run
  uint32_t errorPosition = 0;  // the key of the request's failure, while that is errorMessage

 private:
  // Runs on a pool thread and touches only engine and standard-library types, never a
  // JavaScript value.
  void Execute() override {
    if (!finished) return;  // no model: errorMessage says so
    try {
      Ort::RunOptions runOptions;
      EngineRunGuard insideEngine(Env(), runOptions);
      // First, inside the guard so that a teardown waits for it: the release of an earlier run's
      // outputs, handed here by its completion.
      finished->Started(insideEngine.Admitted());
      if (insideEngine.Admitted()) MakeTensorInputs();
      if (!errorMessage.empty()) return;
      if (!insideEngine.Admitted()) {
        errorMessage = "the process or thread is exiting";
        return;
      }
      std::vector<Ort::Value> values(outputNames.size());
      session->Run(runOptions, inputNames.data(), inputValues.data(), inputNames.size(), outputNames.data(),
                   values.data(), outputNames.size());
      inputValues.clear();  // released here rather than on the JavaScript thread
      runOutputs.resize(values.size());
      for (size_t i = 0; i < values.size(); ++i) runOutputs[i].value = std::move(values[i]);
      for (const auto& [index, record] : textOutputs) {
        runOutputs[index].text = ReadTextOutput(runOutputs[index].value, record->typeText);
      }
      for (RunOutput& output : runOutputs) {
        if (!output.DeliveredAsText()) TakeFacts(output);
      }
    } catch (const std::exception& e) {
      errorMessage = e.what();
    }
  }

  // The typed arrays' tensors over the memory taken on the JavaScript thread. A tensor the engine
  // refuses is the request's failure unless one at a later key failed there, as if it had been
  // refused in key order with the others.
  void MakeTensorInputs() {
    if (tensorInputs.empty()) return;
    Ort::MemoryInfo memoryInfo = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
    for (const TensorInput& input : tensorInputs) {
      try {
        inputValues[input.slot] = MakeTensorInput(input, memoryInfo);
      } catch (const std::exception& e) {
        if (errorMessage.empty() || input.position >= errorPosition) {
          errorMessage = e.what();
          errorPosition = input.position;
        }
      }
    }
  }

  // Calls back (error, undefined) or (undefined, outputs) with `this` undefined. Nothing leaves
  // this function: a failure while building the outputs is delivered to the callback, and the
  // callback's own exception is raised as uncaught.
  void OnOK() override {
    Napi::Env jsEnv = Env();
    Napi::Value outputs = jsEnv.Undefined();
    if (errorMessage.empty()) {
      try {
        outputs = BuildOutputs(jsEnv);
      } catch (const std::exception& e) {
        errorMessage = e.what();
      }
    }
    Napi::Value error = jsEnv.Undefined();
    if (!errorMessage.empty()) error = Napi::Error::New(jsEnv, errorMessage.c_str()).Value();
    // The engine values are no longer needed: while other runs of the session are in flight, the
    // next to start releases them, off this thread.
    if (finished) finished->Finished(runOutputs);
    // What the callback throws (or a failure to call it) goes to the host's uncaught-exception path
    // here, as Node.js does once this returns: a host that left it pending would fail the next
    // run's delivery with it.
    try {
      Callback().Call(jsEnv.Undefined(), {error, outputs});
    } catch (const Napi::Error& e) {
      napi_fatal_exception(jsEnv, e.Value());
    }
  }

  // One new ArrayBuffer per output, holding exactly the bytes of the tensor the engine returned.
  Napi::Object BuildOutputs(Napi::Env jsEnv) {
    Napi::Object delivered = Napi::Object::New(jsEnv);
    Napi::Value shapeKey = AddonKeys(jsEnv).Get(uint32_t{AddonData::kOutputShape});
    for (size_t i = 0; i < outputNames.size(); ++i) {
      try {
        // Defined, not assigned: a name such as "__proto__" is an own key like any other, with the
        // attributes an assignment would give.
        RunOutput& output = runOutputs[i];
        Napi::ArrayBuffer buffer = output.DeliveredAsText()
                                       ? DeliverTextPayload(jsEnv, output.text)
                                       : DeliverOutput(jsEnv, output, shapeKey.As<Napi::Name>());
        delivered.DefineProperty(
            Napi::PropertyDescriptor::Value(outputNames[i], buffer, napi_default_jsproperty));
      } catch (const std::exception& e) {
        throw std::runtime_error(std::string("output \"") + outputNames[i] + "\": " + e.what());
      }
    }
    return delivered;
  }
};

}  // namespace

Napi::Value OrtSession::Run(const Napi::CallbackInfo& info) {
  Napi::Env jsEnv = info.Env();
  // Checked first, before the inputs are read: anything but a function (a class is one) would
  // otherwise be taken here and fail only when the run completes, far from this call.
  if (!info[1].IsFunction())
    throw Napi::TypeError::New(jsEnv, "The \"callback\" argument must be a function");
  // Owned here until it is queued: a throw below releases it unqueued, and its callback is never
  // called.
  auto worker = std::make_unique<OrtSessionRunWorker>(info[1].As<Napi::Function>(), env, session, finished);
  Napi::Object inputsArgument = info[0].As<Napi::Object>();

  // First pass: everything the caller's code can intercept is read, once (inputs.cc).
  GatheredInputs gathered = GatherInputs(jsEnv, inputsArgument, inputs);
  const size_t accepted = gathered.entries.size();
  worker->heldArrays.reserve(accepted);
  worker->inputNames.reserve(accepted);
  worker->inputValues.reserve(accepted);
  worker->tensorInputs.reserve(accepted);
  worker->heldRecords.reserve(accepted + outputs.size());
  worker->outputNames.reserve(outputs.size());

  // Second pass: each input's memory is taken and checked with no JavaScript call in between, so
  // no getter can move or free that memory before the run is queued.
  for (GatheredInput& input : gathered.entries) {
    if (input.strings) {
      // Copied into the engine's own strings: the run borrows nothing from the caller.
      worker->heldRecords.push_back(input.record);
      try {
        worker->inputValues.push_back(MakeStringTensor(*input.strings, input.dims));
        worker->inputNames.push_back(input.record->name.c_str());
      } catch (const std::exception& e) {
        gathered.Fail(input.position, e.what());
      }
      continue;
    }
    TypedArrayBytes bytes = ReadTypedArray(jsEnv, input.data);
    // The tensor reads the caller's memory in place, so the run holds the typed array, and the
    // record whose name it passes to the engine, until the worker is destroyed.
    worker->heldArrays.push_back(Napi::Persistent(Napi::Object(jsEnv, input.data)));
    worker->heldRecords.push_back(input.record);
    try {
      // The tensor itself is made on the pool thread, from what is taken here (inputs.h).
      worker->tensorInputs.push_back(CheckTensorInput(input, bytes, worker->inputValues.size()));
      worker->inputValues.emplace_back(nullptr);
      worker->inputNames.push_back(input.record->name.c_str());
    } catch (const std::exception& e) {
      gathered.Fail(input.position, e.what());
    }
  }
  worker->errorMessage = std::move(gathered.error);
  worker->errorPosition = gathered.errorPosition;

  // Every output is requested; the engine allocates each and the callback gets its actual bytes.
  for (const auto& [name, record] : outputs) {
    if (!record->typedArrayHolds) worker->textOutputs.emplace_back(worker->outputNames.size(), record.get());
    worker->heldRecords.push_back(record);
    worker->outputNames.push_back(record->name.c_str());
  }

  if (!session && worker->errorMessage.empty()) {
    worker->errorMessage =
        "the session has no model: construct OrtSession with a model path or the model's bytes";
  }

  // Once per environment: after that, queueing a run takes no lock on this thread.
  AddonData* addonData = jsEnv.GetInstanceData<AddonData>();
  if (!addonData || !addonData->envWatched) {
    WatchEnv(jsEnv);
    if (addonData) addonData->envWatched = true;
  }
  if (finished) {
    finished->Queued();
    worker->counted = true;
  }
  worker->Queue();
  worker.release();  // the async machinery owns and deletes it after the callback
  return jsEnv.Undefined();
}
