// The two passes that turn Run's inputs argument into engine tensors: reading it (the only part
// that can run the caller's code) and building each tensor over the memory as read.
#include "inputs.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace {

// What an input that is not a tensor is, for the message that refuses it.
const char* KindOf(ONNXType kind) {
  switch (kind) {
    case ONNX_TYPE_SEQUENCE:
      return "a sequence";
    case ONNX_TYPE_MAP:
      return "a map";
    case ONNX_TYPE_OPTIONAL:
      return "an optional value";
    case ONNX_TYPE_SPARSETENSOR:
      return "a sparse tensor";
    case ONNX_TYPE_OPAQUE:
      return "an opaque value";
    default:
      return "a value of unknown kind";
  }
}

// Why a typed array cannot feed `record`, an input it does not hold (typedArrayHolds is false).
// Such inputs are refused before a tensor is made: over a STRING tensor the engine would read the
// caller's bytes as its own string objects (pointers and lengths), and a value that is not a
// dense tensor has no single buffer to read.
std::string Unfeedable(const OrtSessionNodeInfo& record) {
  std::string why;
  if (record.kind == ONNX_TYPE_TENSOR) {
    why = "its element type (" + ElementTypeName(record.type) + ") has no fixed width";
  } else {
    why = std::string("it is ") + KindOf(record.kind) + ", not a dense tensor";
  }
  return "input \"" + record.name + "\": " + why + ", so a typed array cannot hold it";
}

// An entry's "shape", else the record's declared one, into `dims`; false, with the failure
// recorded, for a shape of too many dimensions.
bool ReadShape(Napi::Object entry, const Napi::String& shapeKey, const OrtSessionNodeInfo& record,
               uint32_t position, GatheredInputs& gathered, std::vector<int64_t>& dims) {
  Napi::Value given = entry.Get(shapeKey);
  if (given.IsUndefined()) {
    dims = record.shape;
    return true;
  }
  Napi::Array shape = given.As<Napi::Array>();
  const uint32_t rank = shape.Length();
  if (rank > kMaxInputRank) {
    gathered.Fail(position, "input \"" + record.name + "\": its shape has " + std::to_string(rank) +
                                " dimensions, more than the " + std::to_string(kMaxInputRank) +
                                " a tensor may have here");
    return false;
  }
  dims.reserve(rank);
  for (uint32_t k = 0; k < rank; ++k) dims.push_back(shape.Get(k).As<Napi::Number>().Int32Value());
  return true;
}

std::string ArticleFor(const char* name) { return std::string(name[0] == 'I' ? "an " : "a ") + name; }

}  // namespace

void GatheredInputs::Fail(uint32_t position, std::string message) {
  if (!error.empty() && position < errorPosition) return;
  error = std::move(message);
  errorPosition = position;
}

GatheredInputs GatherInputs(Napi::Env env, Napi::Object inputsArgument, const NodeInfoMap& inputs) {
  // The three property keys, made once per environment (module.cc).
  const Napi::Object keyHolder = AddonKeys(env);
  const Napi::String dataKey = keyHolder.Get(uint32_t{AddonData::kData}).As<Napi::String>();
  const Napi::String typeKey = keyHolder.Get(uint32_t{AddonData::kType}).As<Napi::String>();
  const Napi::String shapeKey = keyHolder.Get(uint32_t{AddonData::kShape}).As<Napi::String>();
  GatheredInputs gathered;
  // Listed once, in for-in order: a key that a getter adds meanwhile is not read, and one that it
  // deletes reads as undefined.
  Napi::Array keys = inputsArgument.GetPropertyNames();
  const uint32_t count = keys.Length();
  gathered.entries.reserve(std::min<size_t>(count, inputs.size()));
  // The records some key reached: two keys that differ in JavaScript can reach the same one, since
  // a lone surrogate becomes U+FFFD in UTF-8.
  std::vector<const OrtSessionNodeInfo*> reached;
  for (uint32_t i = 0; i < count; ++i) {
    Napi::Value keyValue = keys.Get(i);
    std::string key = keyValue.As<Napi::String>().Utf8Value();
    auto found = inputs.find(key);
    if (found == inputs.end()) {
      gathered.Fail(i, "input name #" + key + " not exists");
      continue;
    }
    const std::shared_ptr<const OrtSessionNodeInfo>& record = found->second;
    if (std::find(reached.begin(), reached.end(), record.get()) != reached.end()) {
      gathered.Fail(i, "input \"" + key +
                           "\" is named by two keys of inputs (a lone surrogate in a key reads as U+FFFD): "
                           "give it once");
      continue;
    }
    reached.push_back(record.get());
    const bool strings = !record->typedArrayHolds && record->typeText == "string";
    if (!record->typedArrayHolds && !strings) {
      gathered.Fail(i, Unfeedable(*record));
      continue;
    }
    // Each property is read once: what a getter gives is what the run uses.
    Napi::Value entryValue = inputsArgument.Get(keyValue);
    if (strings) {
      // An array of strings, every element read here; anything else is refused as before (a typed
      // array's bytes are not the engine's string objects). "type" is not read.
      Napi::Value data = entryValue.IsObject() ? entryValue.As<Napi::Object>().Get(dataKey) : env.Undefined();
      if (!data.IsArray()) {
        gathered.Fail(i, Unfeedable(*record));
        continue;
      }
      GatheredInput text{
          i, record, nullptr, ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING, {}, std::make_unique<Strings>()};
      std::string wrong = ReadStrings(env, data.As<Napi::Array>(), *text.strings);
      if (wrong.empty() &&
          !ReadShape(entryValue.As<Napi::Object>(), shapeKey, *record, i, gathered, text.dims))
        continue;
      if (wrong.empty()) wrong = StringCountMismatch(text.dims, text.strings->ends.size());
      if (!wrong.empty()) {
        gathered.Fail(i, "input \"" + record->name + "\": " + wrong);
        continue;
      }
      gathered.entries.push_back(std::move(text));
      continue;
    }
    Napi::Object entry = entryValue.As<Napi::Object>();
    Napi::Value data = entry.Get(dataKey);
    if (!data.IsTypedArray()) {
      gathered.Fail(i, "data is required in inputs #" + key);
      continue;
    }
    ONNXTensorElementDataType type = record->type;
    // An entry's type or shape that is undefined counts as not given, as an omitted one does.
    Napi::Value code = entry.Get(typeKey);
    if (!code.IsUndefined()) {
      if (auto coded = EngineTypeForCode(code.As<Napi::Number>().Int32Value())) type = *coded;
    }
    std::vector<int64_t> dims;
    if (!ReadShape(entry, shapeKey, *record, i, gathered, dims)) continue;
    gathered.entries.push_back({i, record, data, type, std::move(dims)});
  }
  return gathered;
}

TensorInput CheckTensorInput(GatheredInput& input, const TypedArrayBytes& bytes, size_t slot) {
  const std::string& name = input.record->name;
  if (bytes.detached) {
    throw std::runtime_error(
        "input \"" + name +
        "\": its data's ArrayBuffer is detached (transferred), so it has no bytes to read");
  }
  // The kind must hold the tensor's elements, unless it is a view of raw bytes; element types with
  // no typed array of their own take any view.
  std::optional<napi_typedarray_type> kind = TypedArrayKindFor(input.type);
  bool rawBytes = bytes.kind == napi_uint8_array || bytes.kind == napi_uint8_clamped_array;
  if (kind && *kind != bytes.kind && !rawBytes) {
    throw std::runtime_error("input \"" + name + "\": " + ArticleFor(TypedArrayName(bytes.kind)) +
                             " cannot hold " + ElementTypeName(input.type) + " elements; give " +
                             ArticleFor(TypedArrayName(*kind)) + ", or a Uint8Array of their raw bytes");
  }
  return {input.position, slot, bytes.data, bytes.byteLength, std::move(input.dims), input.type};
}

Ort::Value MakeTensorInput(const TensorInput& input, const Ort::MemoryInfo& memoryInfo) {
  return Ort::Value::CreateTensor(memoryInfo, input.data, input.byteLength, input.dims.data(),
                                  input.dims.size(), input.type);
}
