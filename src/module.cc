// Module entry: the engine API table, the element-type tables, and the exports object
// ("__release__" and the OrtSession class) of every JavaScript environment that loads the add-on.
#include <iterator>
#include <string>

#include "addon.h"

namespace {

// The engine release this add-on is built for serves API versions 1 to 20. The headers are newer,
// so the table is asked for at version 20 explicitly, never at the headers' own version.
constexpr uint32_t kEngineApiVersion = 20;

// Runs during static initialisation, before any entry point: every engine call goes through the
// table stored here. A null result (an engine too old) is reported when the module registers.
const OrtApi* InitEngineApi() {
  const OrtApi* api = OrtGetApiBase()->GetApi(kEngineApiVersion);
  Ort::InitApi(api);
  return api;
}
const OrtApi* const ENGINE_API = InitEngineApi();

const std::map<TensorDataType, ONNXTensorElementDataType> DATA_TYPE_MAP = {
    {TensorDataType::Float, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT},
    {TensorDataType::Double, ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE},
    {TensorDataType::Int32, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32},
    {TensorDataType::Uint32, ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32},
    {TensorDataType::Int16, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16},
    {TensorDataType::Uint16, ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16},
    {TensorDataType::Int8, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8},
    {TensorDataType::Uint8, ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8},
    {TensorDataType::Int64, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64},
    {TensorDataType::Uint64, ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64},
};

const std::map<ONNXTensorElementDataType, size_t> DATA_TYPE_SIZE_MAP = {
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 4}, {ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE, 8},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32, 4}, {ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32, 4},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16, 2}, {ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16, 2},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8, 1},  {ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8, 1},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, 8}, {ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64, 8},
};

// Widths in bits of the fixed-width types that have no code; their outputs are delivered raw too.
const std::map<ONNXTensorElementDataType, size_t> UNCODED_TYPE_BITS = {
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL, 8},           {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16, 16},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16, 16},      {ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX64, 64},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX128, 128},   {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E4M3FN, 8},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E4M3FNUZ, 8}, {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E5M2, 8},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E5M2FNUZ, 8}, {ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT4, 4},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT4, 4},
};

// Bytes per element by napi_typedarray_type, Int8Array (0) to BigUint64Array (10).
constexpr size_t TYPED_ARRAY_ELEMENT_SIZE[] = {1, 1, 1, 2, 2, 4, 4, 4, 8, 8, 8};

// Bytes per element of the ten coded types, 0 for any other type.
size_t CodedElementSize(ONNXTensorElementDataType type) {
  auto found = DATA_TYPE_SIZE_MAP.find(type);
  return found == DATA_TYPE_SIZE_MAP.end() ? 0 : found->second;
}

void InstallOrtAPI(Napi::Env env, Napi::Object exports) {
  Napi::Function constructor = OrtSession::DefineJavascriptClass(env);
  // Held for the environment's lifetime so the class is never collected; the environment's
  // instance-data finalizer deletes it.
  auto constructorReference = std::make_unique<Napi::FunctionReference>(Napi::Persistent(constructor));
  exports.Set("OrtSession", constructor);
  env.SetInstanceData<Napi::FunctionReference>(constructorReference.release());
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  if (ENGINE_API == nullptr) {
    throw Napi::Error::New(env, std::string("the loaded ONNX Runtime engine (version ") +
                                    OrtGetApiBase()->GetVersionString() + ") does not serve API version " +
                                    std::to_string(kEngineApiVersion) + ", which this add-on needs");
  }
  exports.Set("__release__", Napi::String::New(env, "1.0.6"));
  InstallOrtAPI(env, exports);
  return exports;
}

}  // namespace

std::optional<ONNXTensorElementDataType> EngineTypeForCode(int32_t code) {
  auto found = DATA_TYPE_MAP.find(static_cast<TensorDataType>(code));
  if (found == DATA_TYPE_MAP.end()) return std::nullopt;
  return found->second;
}

int32_t CodeForEngineType(ONNXTensorElementDataType type) {
  for (const auto& [code, engineType] : DATA_TYPE_MAP) {
    if (engineType == type) return static_cast<int32_t>(code);
  }
  return 0;
}

std::optional<size_t> TensorByteLength(ONNXTensorElementDataType type, size_t count) {
  if (size_t size = CodedElementSize(type)) return size * count;
  auto found = UNCODED_TYPE_BITS.find(type);
  if (found == UNCODED_TYPE_BITS.end()) return std::nullopt;
  return (found->second * count + 7) / 8;
}

TypedArrayBytes ReadTypedArray(Napi::Env env, napi_value value) {
  napi_typedarray_type kind;
  size_t length = 0;
  void* data = nullptr;  // already offset by the view's byte offset
  if (napi_get_typedarray_info(env, value, &kind, &length, &data, nullptr, nullptr) != napi_ok) {
    throw Napi::Error::New(env);
  }
  size_t kindIndex = static_cast<size_t>(kind);
  size_t elementSize =
      kindIndex < std::size(TYPED_ARRAY_ELEMENT_SIZE) ? TYPED_ARRAY_ELEMENT_SIZE[kindIndex] : 0;
  return {data, elementSize * length};
}

Napi::Function OrtSession::DefineJavascriptClass(Napi::Env env) {
  // Writable and configurable, not enumerable, like methods of a JavaScript class.
  constexpr auto method = static_cast<napi_property_attributes>(napi_writable | napi_configurable);
  return DefineClass(env, "OrtSession",
                     {
                         InstanceMethod<&OrtSession::GetInputsInfo>("GetInputsInfo", method),
                         InstanceMethod<&OrtSession::GetOutputsInfo>("GetOutputsInfo", method),
                         InstanceMethod<&OrtSession::Run>("Run", method),
                     });
}

NODE_API_MODULE(onnx_cpu_session, Init)
