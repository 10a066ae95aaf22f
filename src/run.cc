// One inference: Run turns the inputs argument into engine tensors over the caller's memory and
// queues a worker; the worker runs the engine on a pool thread and calls back with the outputs.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "addon.h"
#include "inputs.h"
#include "teardown.h"
#include "text.h"

namespace {

class OrtSessionRunWorker : public Napi::AsyncWorker {
 public:
  OrtSessionRunWorker(const Napi::Function& callback, std::shared_ptr<Ort::Env> env,
                      std::shared_ptr<Ort::Session> session)
      : Napi::AsyncWorker(callback), env(std::move(env)), session(std::move(session)) {}

  // Members are released in reverse order: the engine values first, then what they borrow
  // (the callers' typed arrays, the records whose names the lists point at), then the share of
  // the engine session, then the environment, which must outlive the session.
  std::shared_ptr<Ort::Env> env;
  std::shared_ptr<Ort::Session> session;
  std::vector<std::shared_ptr<const OrtSessionNodeInfo>> heldRecords;
  std::vector<Napi::ObjectReference> heldArrays;
  std::vector<const char*> inputNames;
  std::vector<Ort::Value> inputValues;
  std::vector<const char*> outputNames;
  std::vector<Ort::Value> outputValues;
  // The outputs that are not fixed-width tensors (strings, sequences of maps, ...), by index into
  // outputValues, and what Execute read from each (text.h); both empty for most models.
  std::vector<std::pair<size_t, const OrtSessionNodeInfo*>> textOutputs;
  std::vector<TextPayload> textPayloads;
  std::string errorMessage;  // the last failure of the request, or of the engine run

 private:
  // Runs on a pool thread and touches only engine and standard-library types, never a
  // JavaScript value.
  void Execute() override {
    if (!errorMessage.empty()) return;
    try {
      Ort::RunOptions runOptions;
      EngineRunGuard insideEngine(Env(), runOptions);
      if (!insideEngine.Admitted()) {
        errorMessage = "the process or thread is exiting";
        return;
      }
      session->Run(runOptions, inputNames.data(), inputValues.data(), inputNames.size(), outputNames.data(),
                   outputValues.data(), outputNames.size());
      textPayloads.reserve(textOutputs.size());
      for (const auto& [index, record] : textOutputs) {
        textPayloads.push_back(ReadTextOutput(outputValues[index], record->typeText));
      }
    } catch (const std::exception& e) {
      errorMessage = e.what();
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
    Napi::Object outputs = Napi::Object::New(jsEnv);
    size_t nextText = 0;
    for (size_t i = 0; i < outputNames.size(); ++i) {
      try {
        TextPayload* text = nullptr;
        if (nextText < textPayloads.size() && textOutputs[nextText].first == i) {
          text = &textPayloads[nextText++];
          if (text->form == TextPayload::Form::kNone && text->refusal.empty()) text = nullptr;
        }
        Napi::ArrayBuffer buffer =
            text ? DeliverTextPayload(jsEnv, *text) : CopyOutput(jsEnv, outputValues[i]);
        // Defined, not assigned: a name such as "__proto__" is an own key like any other, with the
        // attributes an assignment would give.
        outputs.DefineProperty(
            Napi::PropertyDescriptor::Value(outputNames[i], buffer, napi_default_jsproperty));
      } catch (const std::exception& e) {
        throw std::runtime_error(std::string("output \"") + outputNames[i] + "\": " + e.what());
      }
    }
    return outputs;
  }

  static Napi::ArrayBuffer CopyOutput(Napi::Env jsEnv, const Ort::Value& value) {
    if (value == nullptr || !value.IsTensor()) {
      throw std::runtime_error("it is not a tensor, so it has no bytes to deliver");
    }
    Ort::TensorTypeAndShapeInfo info = value.GetTensorTypeAndShapeInfo();
    ONNXTensorElementDataType type = info.GetElementType();
    std::optional<size_t> byteLength = TensorByteLength(type, info.GetElementCount());
    if (!byteLength) {
      throw std::runtime_error("its element type (" + std::to_string(type) +
                               ") has no fixed width, so it has no raw bytes to deliver");
    }
    Napi::ArrayBuffer buffer = Napi::ArrayBuffer::New(jsEnv, *byteLength);
    if (*byteLength > 0) std::memcpy(buffer.Data(), value.GetTensorRawData(), *byteLength);
#ifndef OCS_BENCH_WITHOUT_SHAPES  // the benchmark's copy that measures what the shape costs
    AttachShape(jsEnv, buffer, info);
#endif
    return buffer;
  }

  // The tensor's actual dimensions on the buffer, under the shape key
  // (Symbol.for("onnx-cpu-session.shape")), in a property that is not enumerable, writable or
  // configurable, so keys, JSON and structured cloning see a plain ArrayBuffer. The value is their
  // decimal text, "2,7" ("" for a scalar): one string per output, cheaper to make than an array of
  // numbers, which lib/tensor.js's shapeOf builds only when asked.
  static void AttachShape(Napi::Env jsEnv, Napi::ArrayBuffer buffer,
                          const Ort::TensorTypeAndShapeInfo& info) {
    std::vector<int64_t> dims = info.GetShape();
    std::string text(dims.size() * 21, '\0');  // a sign, 19 digits and a comma each at most
    char* end = text.data();
    for (size_t k = 0; k < dims.size(); ++k) {
      if (k > 0) *end++ = ',';
      end = std::to_chars(end, text.data() + text.size(), dims[k]).ptr;
    }
    Napi::String shape = Napi::String::New(jsEnv, text.data(), static_cast<size_t>(end - text.data()));
    Napi::Value key = jsEnv.GetInstanceData<AddonData>()->shapeKeyHolder.Value().Get(0u);
    buffer.DefineProperty(Napi::PropertyDescriptor::Value(key.As<Napi::Name>(), shape, napi_default));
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
  auto worker = std::make_unique<OrtSessionRunWorker>(info[1].As<Napi::Function>(), env, session);
  Napi::Object inputsArgument = info[0].As<Napi::Object>();
  Ort::MemoryInfo memoryInfo = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);

  // First pass: everything the caller's code can intercept is read, once (inputs.cc).
  GatheredInputs gathered = GatherInputs(jsEnv, inputsArgument, inputs);
  const size_t accepted = gathered.entries.size();
  worker->heldArrays.reserve(accepted);
  worker->inputNames.reserve(accepted);
  worker->inputValues.reserve(accepted);
  worker->heldRecords.reserve(accepted + outputs.size());
  worker->outputNames.reserve(outputs.size());
  worker->outputValues.reserve(outputs.size());

  // Second pass: each input's memory is taken and its tensor built with no JavaScript call in
  // between, so no getter can move or free that memory before the run is queued.
  for (const GatheredInput& input : gathered.entries) {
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
      worker->inputValues.push_back(BuildTensorInput(input, bytes, memoryInfo));
      worker->inputNames.push_back(input.record->name.c_str());
    } catch (const std::exception& e) {
      gathered.Fail(input.position, e.what());
    }
  }
  worker->errorMessage = std::move(gathered.error);

  // Every output is requested; the engine allocates each and the callback gets its actual bytes.
  for (const auto& [name, record] : outputs) {
    if (!record->typedArrayHolds) worker->textOutputs.emplace_back(worker->outputNames.size(), record.get());
    worker->heldRecords.push_back(record);
    worker->outputNames.push_back(record->name.c_str());
    worker->outputValues.emplace_back(nullptr);
  }

  if (!session && worker->errorMessage.empty()) {
    worker->errorMessage =
        "the session has no model: construct OrtSession with a model path or the model's bytes";
  }

  WatchEnv(jsEnv);
  worker->Queue();
  worker.release();  // the async machinery owns and deletes it after the callback
  return jsEnv.Undefined();
}
