// Declarations shared by the add-on's parts: the module entry and element-type table (module.cc),
// the session object (session.cc) and the run of one inference (run.cc, its inputs in inputs.cc);
// teardown.h has the rest.
#pragma once

#include <napi.h>
#include <onnxruntime_cxx_api.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Lookups over the element-type table (module.cc). A code is what JavaScript passes as an input's
// "type" and reads as a node's "type": 1 to 10, not the engine's numbers (2 is DOUBLE, 7 INT8).
// The engine type a code stands for; none for 0, negative codes and codes above 10.
std::optional<ONNXTensorElementDataType> EngineTypeForCode(int32_t code);
// The code of an engine type, 0 when no code stands for it.
int32_t CodeForEngineType(ONNXTensorElementDataType type);
// Bytes that `count` elements of `type` occupy in a tensor's buffer, for every fixed-width type
// (4-bit types pack two per byte); none for types without a fixed width, such as STRING.
std::optional<size_t> TensorByteLength(ONNXTensorElementDataType type, size_t count);

// The bytes a typed array views: its kind, its first element's address and the view's length in
// bytes (element size of its kind times its length; 0 for a kind the add-on does not know), and,
// for a view of no bytes, whether its ArrayBuffer is detached. Reading them calls no JavaScript.
struct TypedArrayBytes {
  napi_typedarray_type kind;
  void* data;
  size_t byteLength;
  bool detached;
};
// `value` must be a typed array: for any other value Node-API refuses, and this throws a
// Napi::Error with Node-API's text for it ("Invalid argument"). Callers test IsTypedArray first.
TypedArrayBytes ReadTypedArray(Napi::Env env, napi_value value);
// The JavaScript name of a typed-array kind ("Float32Array").
const char* TypedArrayName(napi_typedarray_type kind);
// The typed-array kind that holds elements of `type`, for the types that have one of their own
// (float, double, the integer types of 8 to 64 bits); none for the others (bool, float16, ...).
std::optional<napi_typedarray_type> TypedArrayKindFor(ONNXTensorElementDataType type);
// The element type's name as the README's table words it ("float", "int64"); its number otherwise.
std::string ElementTypeName(ONNXTensorElementDataType type);

// What each JavaScript environment that loads the add-on keeps as its instance data, deleted with
// the environment (module.cc): the class, so that it is never collected, an array holding the
// property keys the runs use (run.cc, inputs.cc, text.cc), made once here instead of on every call:
// the key under which every output buffer carries its dimensions, the keys read on each input entry,
// and what text.cc carries beside a buffer or a node record (a string output's starts, a matrix's
// keys, a node's kind in words; text.h names them). They are held through an array because a
// reference to a string or a symbol is not something every Node-API host (or Node-API 8) will make.
struct AddonData {
  Napi::FunctionReference constructor;
  Napi::ObjectReference keys;  // the entries below, by index
  enum Key : uint32_t { kOutputShape, kData, kType, kShape, kStarts, kMapKeys, kKind, kKeyCount };
  bool envWatched = false;  // whether WatchEnv (teardown.h) has hooked this environment
};
// The registered symbol Symbol.for("onnx-cpu-session.shape"), made once per environment; the
// helper module lib/tensor.js reads the dimensions under it.
constexpr const char* kShapeKeyName = "onnx-cpu-session.shape";
// The environment's array of keys (AddonData::keys); a fresh one when its instance data is already
// gone, as it is under Bun once a worker thread has called process.exit (module.cc).
Napi::Object AddonKeys(Napi::Env env);

// One model input or output, as the engine declared it. Built once when the session loads,
// never changed afterwards; runs in flight share it so their name pointers stay valid.
struct OrtSessionNodeInfo {
  std::string name;
  ONNXType kind = ONNX_TYPE_UNKNOWN;  // tensor, sequence, map, optional, sparse tensor, ...
  std::vector<int64_t> shape;         // -1 for an open dimension, empty for a scalar or a non-tensor
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  // A dense tensor whose elements have a fixed width: the only kind of value a typed array can
  // hold. Any other input is refused before its tensor is made (inputs.cc).
  bool typedArrayHolds = false;
  std::string typeText;  // in words: "float", "string", "sequence of map(string, float)", ...
};

// Ordered by the byte-wise order of the names.
using NodeInfoMap = std::map<std::string, std::shared_ptr<const OrtSessionNodeInfo>>;

// The native side of a JavaScript OrtSession: an engine session and the records of its inputs
// and outputs. Deleted by the garbage collector's finalizer; there is no explicit close.
class FinishedOutputs;  // outputs.h

class OrtSession : public Napi::ObjectWrap<OrtSession> {
 public:
  static Napi::Function DefineJavascriptClass(Napi::Env env);  // module.cc

  explicit OrtSession(const Napi::CallbackInfo& info);  // session.cc

  Napi::Value GetInputsInfo(const Napi::CallbackInfo& info);   // session.cc
  Napi::Value GetOutputsInfo(const Napi::CallbackInfo& info);  // session.cc
  Napi::Value Run(const Napi::CallbackInfo& info);             // run.cc

 private:
  static Napi::Object BuildNodeInfoToJavascript(Napi::Env env, const NodeInfoMap& nodes);
  void LoadModel(Napi::Value model);
  void RecordNodes();

  // Released in the reverse of this order: records, this object's share of the engine session,
  // options, environment. The environment is shared because the engine requires it to outlive
  // every session made in it, and a run in flight may hold the engine session after this object
  // is gone; each run therefore holds a share of both (run.cc).
  std::shared_ptr<Ort::Env> env;
  Ort::SessionOptions sessionOptions;
  // Empty when constructed without a model. Its owner also holds what V8 was told the session
  // holds, given back when the last share goes (session.cc).
  std::shared_ptr<Ort::Session> session;
  // Where the session's finished runs leave their engine values; owned by the same record as the
  // engine session (null without a model), which each run's share of `session` keeps alive.
  FinishedOutputs* finished = nullptr;
  NodeInfoMap inputs;
  NodeInfoMap outputs;
};
