// The session object: loading a model into an engine session, recording its inputs and outputs,
// and describing them to JavaScript.
#include <exception>
#include <utility>

#include "addon.h"

namespace {

// Copies one input's or output's declaration. Values that are not tensors (sequences, maps,
// optionals) carry no tensor information: they are recorded with an empty shape and the
// UNDEFINED element type, so such models still load and can be described.
void RecordNode(NodeInfoMap& nodes, std::string name, const Ort::TypeInfo& typeInfo) {
  auto record = std::make_shared<OrtSessionNodeInfo>();
  record->name = name;
  const OrtTensorTypeAndShapeInfo* tensorInfo = nullptr;
  Ort::ThrowOnError(Ort::GetApi().CastTypeInfoToTensorInfo(typeInfo, &tensorInfo));
  if (tensorInfo != nullptr) {
    Ort::ConstTensorTypeAndShapeInfo tensor{tensorInfo};
    record->shape = tensor.GetShape();
    record->type = tensor.GetElementType();
  }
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
    Napi::Error::New(info.Env(), e.what()).ThrowAsJavaScriptException();
  }
}

void OrtSession::LoadModel(Napi::Value model) {
  if (model.IsString()) {
#ifdef _WIN32
    // The engine takes paths on Windows as UTF-16, the form the file system uses there.
    std::u16string path = model.As<Napi::String>().Utf16Value();
    session =
        std::make_shared<Ort::Session>(*env, reinterpret_cast<const wchar_t*>(path.c_str()), sessionOptions);
#else
    std::string path = model.As<Napi::String>().Utf8Value();
    session = std::make_shared<Ort::Session>(*env, path.c_str(), sessionOptions);
#endif
  } else if (model.IsTypedArray()) {
    // The engine reads the bytes in place during this call; nothing is kept or copied.
    TypedArrayBytes bytes = ReadTypedArray(model.Env(), model);
    session = std::make_shared<Ort::Session>(*env, bytes.data, bytes.byteLength, sessionOptions);
  }
  // Anything else gives an object without a model: it describes nothing and its runs fail.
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
    description.Set(Napi::String::New(env, record->name), node);
  }
  return description;
}
