// Module entry: the engine API table, the element-type table, and the exports object
// ("__release__" and the OrtSession class) of every JavaScript environment that loads the add-on.
#include <string>

#include "addon.h"
#include "teardown.h"
#include "text.h"

// The package's version, which CMakeLists.txt passes from package.json.
#ifndef OCS_RELEASE
#error "OCS_RELEASE is not defined: build the add-on with CMake (CMakeLists.txt reads it from package.json)"
#endif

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

// One row per engine element type of fixed width: the code JavaScript uses for it (0 for none),
// the engine type, the bits one element occupies (4-bit types pack two per byte), its name, and
// whether a typed array of its own holds it, of which kind. The ten coded types come first, in code
// order; the codes are not the engine's numbers.
struct ElementType {
  int32_t code;
  ONNXTensorElementDataType engineType;
  size_t bits;
  const char* name;
  bool hasKind;
  napi_typedarray_type kind;
};
constexpr napi_typedarray_type kNoKind = napi_uint8_array;  // unused where hasKind is false
constexpr ElementType ELEMENT_TYPES[] = {
    {1, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 32, "float", true, napi_float32_array},
    {2, ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE, 64, "double", true, napi_float64_array},
    {3, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32, 32, "int32", true, napi_int32_array},
    {4, ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32, 32, "uint32", true, napi_uint32_array},
    {5, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16, 16, "int16", true, napi_int16_array},
    {6, ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16, 16, "uint16", true, napi_uint16_array},
    {7, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8, 8, "int8", true, napi_int8_array},
    {8, ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8, 8, "uint8", true, napi_uint8_array},
    {9, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, 64, "int64", true, napi_bigint64_array},
    {10, ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64, 64, "uint64", true, napi_biguint64_array},
    {0, ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL, 8, "bool", false, kNoKind},
    {0, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16, 16, "float16", false, kNoKind},
    {0, ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16, 16, "bfloat16", false, kNoKind},
    {0, ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX64, 64, "complex64", false, kNoKind},
    {0, ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX128, 128, "complex128", false, kNoKind},
    {0, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E4M3FN, 8, "float8e4m3fn", false, kNoKind},
    {0, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E4M3FNUZ, 8, "float8e4m3fnuz", false, kNoKind},
    {0, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E5M2, 8, "float8e5m2", false, kNoKind},
    {0, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E5M2FNUZ, 8, "float8e5m2fnuz", false, kNoKind},
    {0, ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT4, 4, "uint4", false, kNoKind},
    {0, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT4, 4, "int4", false, kNoKind},
};

// The row of an engine type; null for a type without a fixed width (STRING, UNDEFINED).
const ElementType* RowOf(ONNXTensorElementDataType type) {
  for (const ElementType& row : ELEMENT_TYPES) {
    if (row.engineType == type) return &row;
  }
  return nullptr;
}

Napi::Object MakeKeys(Napi::Env env) {
  Napi::Array keys = Napi::Array::New(env, AddonData::kKeyCount);
  keys.Set(uint32_t{AddonData::kOutputShape}, Napi::Symbol::For(env, kShapeKeyName));
  keys.Set(uint32_t{AddonData::kData}, Napi::String::New(env, "data"));
  keys.Set(uint32_t{AddonData::kType}, Napi::String::New(env, "type"));
  keys.Set(uint32_t{AddonData::kShape}, Napi::String::New(env, "shape"));
  keys.Set(uint32_t{AddonData::kStarts}, Napi::Symbol::For(env, kStartsKeyName));
  keys.Set(uint32_t{AddonData::kMapKeys}, Napi::Symbol::For(env, kKeysKeyName));
  keys.Set(uint32_t{AddonData::kKind}, Napi::Symbol::For(env, kKindKeyName));
  return keys;
}

void InstallOrtAPI(Napi::Env env, Napi::Object exports) {
  Napi::Function constructor = OrtSession::DefineJavascriptClass(env);
  // Held for the environment's lifetime; the environment's instance-data finalizer deletes them.
  // The keys are held through an array: a reference to an object is what every Node-API host
  // keeps alike.
  auto data = std::make_unique<AddonData>();
  data->constructor = Napi::Persistent(constructor);
  data->keys = Napi::Persistent(MakeKeys(env));
  exports.Set("OrtSession", constructor);
  env.SetInstanceData<AddonData>(data.release());
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  if (ENGINE_API == nullptr) {
    throw Napi::Error::New(env, std::string("the loaded ONNX Runtime engine (version ") +
                                    OrtGetApiBase()->GetVersionString() + ") does not serve API version " +
                                    std::to_string(kEngineApiVersion) + ", which this add-on needs");
  }
  exports.Set("__release__", Napi::String::New(env, OCS_RELEASE));
  InstallOrtAPI(env, exports);
  ListenForExit(env);
  return exports;
}

}  // namespace

Napi::Object AddonKeys(Napi::Env env) {
  AddonData* data = env.GetInstanceData<AddonData>();
  return data ? data->keys.Value() : MakeKeys(env);
}

std::optional<ONNXTensorElementDataType> EngineTypeForCode(int32_t code) {
  if (code == 0) return std::nullopt;
  for (const ElementType& row : ELEMENT_TYPES) {
    if (row.code == code) return row.engineType;
  }
  return std::nullopt;
}

int32_t CodeForEngineType(ONNXTensorElementDataType type) {
  const ElementType* row = RowOf(type);
  return row ? row->code : 0;
}

std::optional<size_t> TensorByteLength(ONNXTensorElementDataType type, size_t count) {
  const ElementType* row = RowOf(type);
  if (!row) return std::nullopt;
  if (row->bits % 8 == 0) return row->bits / 8 * count;
  return (row->bits * count + 7) / 8;
}

TypedArrayBytes ReadTypedArray(Napi::Env env, napi_value value) {
  TypedArrayBytes bytes{napi_uint8_array, nullptr, 0, false};
  size_t length = 0;
  napi_value buffer = nullptr;
  // The address is already offset by the view's byte offset.
  if (napi_get_typedarray_info(env, value, &bytes.kind, &length, &bytes.data, &buffer, nullptr) != napi_ok) {
    throw Napi::Error::New(env);  // not a typed array
  }
  size_t elementSize = 0;
  switch (bytes.kind) {
    case napi_int8_array:
    case napi_uint8_array:
    case napi_uint8_clamped_array:
      elementSize = 1;
      break;
    case napi_int16_array:
    case napi_uint16_array:
    case napi_float16_array:
      elementSize = 2;
      break;
    case napi_int32_array:
    case napi_uint32_array:
    case napi_float32_array:
      elementSize = 4;
      break;
    case napi_float64_array:
    case napi_bigint64_array:
    case napi_biguint64_array:
      elementSize = 8;
      break;
  }
  bytes.byteLength = elementSize * length;
  // A detached buffer's views have no bytes; asked only then, so other views pay nothing for it.
  if (bytes.byteLength == 0 && napi_is_detached_arraybuffer(env, buffer, &bytes.detached) != napi_ok) {
    throw Napi::Error::New(env);
  }
  return bytes;
}

const char* TypedArrayName(napi_typedarray_type kind) {
  switch (kind) {
    case napi_int8_array:
      return "Int8Array";
    case napi_uint8_array:
      return "Uint8Array";
    case napi_uint8_clamped_array:
      return "Uint8ClampedArray";
    case napi_int16_array:
      return "Int16Array";
    case napi_uint16_array:
      return "Uint16Array";
    case napi_float16_array:
      return "Float16Array";
    case napi_int32_array:
      return "Int32Array";
    case napi_uint32_array:
      return "Uint32Array";
    case napi_float32_array:
      return "Float32Array";
    case napi_float64_array:
      return "Float64Array";
    case napi_bigint64_array:
      return "BigInt64Array";
    case napi_biguint64_array:
      return "BigUint64Array";
  }
  return "typed array of an unknown kind";
}

std::optional<napi_typedarray_type> TypedArrayKindFor(ONNXTensorElementDataType type) {
  const ElementType* row = RowOf(type);
  if (!row || !row->hasKind) return std::nullopt;
  return row->kind;
}

std::string ElementTypeName(ONNXTensorElementDataType type) {
  if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING) return "string";
  const ElementType* row = RowOf(type);
  return row ? row->name : std::to_string(type);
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
