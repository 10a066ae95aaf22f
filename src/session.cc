// The session object: loading a model into an engine session, recording its inputs and outputs,
// and describing them to JavaScript.
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "addon.h"
#include "allotment.h"
#include "model-argument.h"
#include "model-check.h"
#include "model-file.h"
#include "outputs.h"
#include "text.h"

namespace {

// What a session is reported to hold, for V8 to weigh against its heap when it paces collections:
// the collector is the only thing that releases a dropped session, and a session's JavaScript
// object alone is too small to ever prompt one. Measured after construction and after a first
// run, sessions held 1.8 to 15 times their model's size (the working memory of a run depends on its
// inputs) and a tiny model's session under 1 MiB besides a thread per core; four times the model,
// and at least 4 MiB, keeps the sessions a loop drops to a few without collecting for every one.
constexpr int64_t kReportedPerModelByte = 4;
constexpr int64_t kReportedAtLeast = int64_t{4} << 20;

int64_t ReportedBytes(size_t modelBytes) {
  int64_t scaled = static_cast<int64_t>(modelBytes) * kReportedPerModelByte;
  return scaled > kReportedAtLeast ? scaled : kReportedAtLeast;
}

// An engine session together with the native memory reported to V8 for it. Its last owner (the
// OrtSession's finalizer, or the worker of a run that outlived it) destroys it on the JavaScript
// thread of the environment that made it, which gives the report back there, once, as made.
struct ReportedSession {
  explicit ReportedSession(Ort::Session loaded) : session(std::move(loaded)) {}
  ~ReportedSession() {
    int64_t total = 0;
    if (reported != 0) napi_adjust_external_memory(reportedTo, -reported, &total);
  }
  napi_env reportedTo = nullptr;  // the JavaScript environment told of the memory
  int64_t reported = 0;           // 0 when V8 refused the report
  Ort::Session session;
  // Released before the engine session: the values of its finished runs still waiting here.
  FinishedOutputs finished;
};

// Shares out `loaded`, reported to V8 from this moment on; the shared pointer points at the engine
// session and owns the whole record, whose hand-off of finished outputs `finished` is set to.
std::shared_ptr<Ort::Session> Report(napi_env jsEnv, Ort::Session loaded, size_t modelBytes,
                                     FinishedOutputs*& finished) {
  auto owner = std::make_shared<ReportedSession>(std::move(loaded));
  finished = &owner->finished;
  int64_t bytes = ReportedBytes(modelBytes);
  int64_t total = 0;
  if (napi_adjust_external_memory(jsEnv, bytes, &total) == napi_ok) {
    owner->reportedTo = jsEnv;
    owner->reported = bytes;
  }
  return std::shared_ptr<Ort::Session>(owner, &owner->session);
}

// Copies one input's or output's declaration. Values that are not tensors (sequences, maps,
// optionals) carry no tensor information: they are recorded with their kind, an empty shape and
// the UNDEFINED element type, so such models still load and can be described.
// False when `nodes` already has a record of that name.
bool RecordNode(NodeInfoMap& nodes, std::string name, const Ort::TypeInfo& typeInfo) {
  auto record = std::make_shared<OrtSessionNodeInfo>();
  record->name = name;
  record->kind = typeInfo.GetONNXType();
  const OrtTensorTypeAndShapeInfo* tensorInfo = nullptr;
  Ort::ThrowOnError(Ort::GetApi().CastTypeInfoToTensorInfo(typeInfo, &tensorInfo));
  if (tensorInfo != nullptr) {
    Ort::ConstTensorTypeAndShapeInfo tensor{tensorInfo};
    record->shape = tensor.GetShape();
    record->type = tensor.GetElementType();
  }
  record->typedArrayHolds = record->kind == ONNX_TYPE_TENSOR && TensorByteLength(record->type, 0).has_value();
  record->typeText = DescribeType(typeInfo.GetConst());
  return nodes.emplace(std::move(name), std::move(record)).second;
}

// The model's names that JavaScript cannot tell apart or hold, as a list for the message that
// refuses the model: `side` is "input" or "output".
void NoteName(std::string& faults, const char* side, const std::string& name, bool recorded) {
  const char* fault = !IsValidUtf8(name) ? "is not valid UTF-8" : !recorded ? "is given twice" : nullptr;
  if (fault == nullptr) return;
  faults += std::string(faults.empty() ? "" : "; ") + side + " " + Quoted(name) + " " + fault;
}

}  // namespace

OrtSession::OrtSession(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<OrtSession>(info),
      // Warnings and errors only. The identifier names the environment in the engine's log lines and
      // stays empty; the engine's C++ wrapper marks the environment as used from C++ on its own.
      env(std::make_shared<Ort::Env>(ORT_LOGGING_LEVEL_WARNING, "")) {
  // A failure to load or record the model is thrown to JavaScript with the engine's own message.
  // The half-built object stays bound to `this` and is released by the finalizer.
  try {
    // A process held to fewer CPUs than the engine would use (a container's cpuset or CPU quota)
    // gets one intra-op thread per CPU it may use; elsewhere the options stay as created.
    if (unsigned threads = RestrictedIntraOpThreads())
      sessionOptions.SetIntraOpNumThreads(static_cast<int>(threads));
    LoadModel(info[0]);
    if (session) RecordNodes();
  } catch (const Napi::Error& e) {
    e.ThrowAsJavaScriptException();  // a TypeError for the argument keeps its kind and code
  } catch (const std::exception& e) {
    Napi::Error::New(info.Env(), WithLocaleAdvice(e.what())).ThrowAsJavaScriptException();
  }
}

void OrtSession::LoadModel(Napi::Value model) {
  ModelArgument argument = ReadModelArgument(model);
  Ort::Session loaded{nullptr};
  size_t modelBytes = 0;
  if (argument.kind == ModelArgument::Kind::kPath) {
    std::string utf8 = argument.path.Utf8Value();
#ifdef _WIN32
    // The engine takes paths on Windows as UTF-16, the form the file system uses there.
    std::u16string utf16 = argument.path.Utf16Value();
    auto path = reinterpret_cast<const wchar_t*>(utf16.c_str());
#else
    const char* path = utf8.c_str();
#endif
    // A regular file is read and checked here, then released before the engine reads the path
    // itself: the engine's own messages for a model it refuses name the path, as callers expect.
    // Anything else (missing, a folder, a FIFO, a device) goes to the engine unread.
#ifndef OCS_BENCH_WITHOUT_MODEL_CHECK  // the benchmark's copy that measures what the check costs
    if (std::optional<std::vector<unsigned char>> bytes = ReadRegularFile(path)) {
      std::string refusal = CheckExternalData(bytes->data(), bytes->size(), ModelSource::kPath);
      if (!refusal.empty()) throw std::runtime_error("model " + Quoted(utf8) + " refused: " + refusal);
      modelBytes = bytes->size();
    }
#endif
    loaded = Ort::Session(*env, path, sessionOptions);
  } else if (argument.kind == ModelArgument::Kind::kBytes) {
    // The engine reads the bytes in place during this call; nothing is kept or copied.
#ifndef OCS_BENCH_WITHOUT_MODEL_CHECK
    auto bytes = static_cast<const unsigned char*>(argument.data);
    std::string refusal = CheckExternalData(bytes, argument.byteLength, ModelSource::kBytes);
    if (!refusal.empty()) throw std::runtime_error("model bytes refused: " + refusal);
#endif
    loaded = Ort::Session(*env, argument.data, argument.byteLength, sessionOptions);
    modelBytes = argument.byteLength;
  } else {
    return;  // an object without a model: it describes nothing and its runs fail
  }
  session = Report(model.Env(), std::move(loaded), modelBytes, finished);
}

// Every name must survive the conversion to a JavaScript string unchanged and be the only one of
// its side: two names that JavaScript sees as one would lose an output or feed the wrong input.
void OrtSession::RecordNodes() {
  Ort::AllocatorWithDefaultOptions allocator;
  std::string faults;
  for (size_t i = 0; i < session->GetInputCount(); ++i) {
    std::string name = session->GetInputNameAllocated(i, allocator).get();
    NoteName(faults, "input", name, RecordNode(inputs, name, session->GetInputTypeInfo(i)));
  }
  for (size_t i = 0; i < session->GetOutputCount(); ++i) {
    std::string name = session->GetOutputNameAllocated(i, allocator).get();
    NoteName(faults, "output", name, RecordNode(outputs, name, session->GetOutputTypeInfo(i)));
  }
  if (!faults.empty()) {
    throw std::runtime_error("the model's names cannot all reach JavaScript intact: " + faults +
                             " (invalid bytes shown as \\xNN); rename them in the model");
  }
}

Napi::Value OrtSession::GetInputsInfo(const Napi::CallbackInfo& info) {
  return BuildNodeInfoToJavascript(info.Env(), inputs);
}

Napi::Value OrtSession::GetOutputsInfo(const Napi::CallbackInfo& info) {
  return BuildNodeInfoToJavascript(info.Env(), outputs);
}

// A fresh object on every call, keyed by name in byte-wise order:
// { [name]: { name, type: <element-type code or 0>, shape: [dims, -1 when open] } }
Napi::Object OrtSession::BuildNodeInfoToJavascript(Napi::Env env, const NodeInfoMap& nodes) {
  Napi::Object description = Napi::Object::New(env);
  for (const auto& [name, record] : nodes) {
    Napi::Object node = Napi::Object::New(env);
    node.Set("name", Napi::String::New(env, record->name));
    node.Set("type", Napi::Number::New(env, CodeForEngineType(record->type)));
    Napi::Array shape = Napi::Array::New(env, record->shape.size());
    for (uint32_t k = 0; k < record->shape.size(); ++k) {
      shape.Set(k, Napi::Number::New(env, static_cast<double>(record->shape[k])));
    }
    node.Set("shape", shape);
    CarryKind(env, node, record->typeText);
    // Defined, not assigned: a name such as "__proto__" is an own key like any other, with the
    // attributes an assignment would give.
    description.DefineProperty(
        Napi::PropertyDescriptor::Value(Napi::String::New(env, record->name), node, napi_default_jsproperty));
  }
  return description;
}
