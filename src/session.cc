// The session object: loading a model into an engine session, recording its inputs and outputs,
// and describing them to JavaScript.
#include <cstdio>
#include <exception>
#include <utility>

#include "addon.h"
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

// The size of the model file, 0 when it cannot be read (the session then reports the floor). Read
// through stdio: the file-system library and stat() would make the add-on need newer C and C++
// libraries than the engine does.
#ifdef _WIN32
size_t FileBytes(const wchar_t* path) {
  std::FILE* file = _wfopen(path, L"rb");
#else
size_t FileBytes(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
#endif
  if (file == nullptr) return 0;
  long size = std::fseek(file, 0, SEEK_END) == 0 ? std::ftell(file) : -1;
  std::fclose(file);
  return size > 0 ? static_cast<size_t>(size) : 0;
}

// Copies one input's or output's declaration. Values that are not tensors (sequences, maps,
// optionals) carry no tensor information: they are recorded with their kind, an empty shape and
// the UNDEFINED element type, so such models still load and can be described.
void RecordNode(NodeInfoMap& nodes, std::string name, const Ort::TypeInfo& typeInfo) {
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
  // The first record of a name wins.
  nodes.emplace(std::move(name), std::move(record));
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
    LoadModel(info[0]);
    if (session) RecordNodes();
  } catch (const std::exception& e) {
    Napi::Error::New(info.Env(), WithLocaleAdvice(e.what())).ThrowAsJavaScriptException();
  }
}

void OrtSession::LoadModel(Napi::Value model) {
  Ort::Session loaded{nullptr};
  size_t modelBytes = 0;
  if (model.IsString()) {
#ifdef _WIN32
    // The engine takes paths on Windows as UTF-16, the form the file system uses there.
    std::u16string utf16 = model.As<Napi::String>().Utf16Value();
    auto path = reinterpret_cast<const wchar_t*>(utf16.c_str());
#else
    std::string utf8 = model.As<Napi::String>().Utf8Value();
    const char* path = utf8.c_str();
#endif
    loaded = Ort::Session(*env, path, sessionOptions);
    modelBytes = FileBytes(path);
  } else if (model.IsTypedArray()) {
    // The engine reads the bytes in place during this call; nothing is kept or copied.
    TypedArrayBytes bytes = ReadTypedArray(model.Env(), model);
    loaded = Ort::Session(*env, bytes.data, bytes.byteLength, sessionOptions);
    modelBytes = bytes.byteLength;
  } else {
    return;  // an object without a model: it describes nothing and its runs fail
  }
  session = Report(model.Env(), std::move(loaded), modelBytes, finished);
}

void OrtSession::RecordNodes() {
  Ort::AllocatorWithDefaultOptions allocator;
  for (size_t i = 0; i < session->GetInputCount(); ++i) {
    std::string name = session->GetInputNameAllocated(i, allocator).get();
    RecordNode(inputs, std::move(name), session->GetInputTypeInfo(i));
  }
  for (size_t i = 0; i < session->GetOutputCount(); ++i) {
    std::string name = session->GetOutputNameAllocated(i, allocator).get();
    RecordNode(outputs, std::move(name), session->GetOutputTypeInfo(i));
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
