// String tensors and sequences of maps (text.h): strings in, strings and ZipMap's maps out, the
// words for an engine type, and the advice for a missing locale.
#include "text.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace {

// Numbers in decimal, comma-separated: "2,7", "" for none.
template <typename Number>
std::string DecimalList(const Number* values, size_t count) {
  std::string text(count * 21, '\0');  // a sign, 19 digits and a comma each at most
  char* end = text.data();
  for (size_t k = 0; k < count; ++k) {
    if (k > 0) *end++ = ',';
    end = std::to_chars(end, text.data() + text.size(), values[k]).ptr;
  }
  text.resize(static_cast<size_t>(end - text.data()));
  return text;
}

// The element type of a tensor's type information; UNDEFINED when it is not a tensor.
ONNXTensorElementDataType ElementTypeOf(const Ort::ConstTypeInfo& type) {
  const OrtTensorTypeAndShapeInfo* tensorInfo = nullptr;
  Ort::ThrowOnError(Ort::GetApi().CastTypeInfoToTensorInfo(type, &tensorInfo));
  if (tensorInfo == nullptr) return ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  return Ort::ConstTensorTypeAndShapeInfo{tensorInfo}.GetElementType();
}

// A nested value in words: a tensor as "tensor(float)", except as a map's values, where
// "map(string, float)" is how converters and their documents write it.
std::string Words(const Ort::ConstTypeInfo& type, bool nested) {
  switch (type.GetONNXType()) {
    case ONNX_TYPE_TENSOR: {
      std::string name = ElementTypeName(ElementTypeOf(type));
      return nested ? "tensor(" + name + ")" : name;
    }
    case ONNX_TYPE_SEQUENCE:
      return "sequence of " + Words(type.GetSequenceTypeInfo().GetSequenceElementType().GetConst(), true);
    case ONNX_TYPE_MAP: {
      Ort::ConstMapTypeInfo map = type.GetMapTypeInfo();
      Ort::TypeInfo values = map.GetMapValueType();
      return std::string("map(") + ElementTypeName(map.GetMapKeyType()) + ", " +
             Words(values.GetConst(), values.GetONNXType() != ONNX_TYPE_TENSOR) + ")";
    }
    case ONNX_TYPE_OPTIONAL:
      return "optional " + Words(type.GetOptionalTypeInfo().GetOptionalElementType().GetConst(), true);
    case ONNX_TYPE_SPARSETENSOR:
      return std::string("sparse tensor(") + ElementTypeName(ElementTypeOf(type)) + ")";
    case ONNX_TYPE_OPAQUE:
      return "opaque value";
    default:
      return "value of unknown kind";
  }
}

const char* JavascriptTypeName(napi_valuetype type) {
  switch (type) {
    case napi_undefined:
      return "undefined";
    case napi_null:
      return "null";
    case napi_boolean:
      return "a boolean";
    case napi_number:
      return "a number";
    case napi_symbol:
      return "a symbol";
    case napi_function:
      return "a function";
    case napi_bigint:
      return "a bigint";
    default:
      return "an object";
  }
}

// A STRING tensor's bytes and each string's start.
void ReadStringTensor(const Ort::Value& value, TextPayload& payload) {
  Ort::TensorTypeAndShapeInfo info = value.GetTensorTypeAndShapeInfo();
  payload.dims = info.GetShape();
  size_t count = info.GetElementCount();
  std::vector<size_t> starts(count);
  payload.bytes.resize(value.GetStringTensorDataLength());
  if (count > 0) {
    char none = '\0';  // a valid address where every string is empty
    char* into = payload.bytes.empty() ? &none : payload.bytes.data();
    value.GetStringTensorContent(into, payload.bytes.size(), starts.data(), count);
  } else {
    value.GetStringTensorContent(nullptr, 0, nullptr, 0);
  }
  payload.starts = DecimalList(starts.data(), count);
  payload.form = TextPayload::Form::kStrings;
}

// The strings of a STRING tensor of keys.
std::vector<std::string> StringsOf(const Ort::Value& keys, size_t count) {
  std::vector<size_t> starts(count);
  std::vector<char> bytes(keys.GetStringTensorDataLength() + 1);
  keys.GetStringTensorContent(bytes.data(), bytes.size() - 1, starts.data(), count);
  std::vector<std::string> strings;
  strings.reserve(count);
  for (size_t k = 0; k < count; ++k) {
    size_t end = k + 1 < count ? starts[k + 1] : bytes.size() - 1;
    strings.emplace_back(bytes.data() + starts[k], end - starts[k]);
  }
  return strings;
}

// A sequence of maps with the same keys in each and float values, as one float32 matrix [maps,
// keys] whose columns follow the keys as the engine orders them (sorted). Anything else gets a
// refusal that spells out what it is; a sequence of tensors keeps form kNone.
void ReadMapSequence(const Ort::Value& value, const std::string& declaredKind, TextPayload& payload) {
  Ort::AllocatorWithDefaultOptions allocator;
  size_t rows = value.GetCount();
  if (rows == 0) {
    if (declaredKind.rfind("sequence of map(", 0) != 0) return;
    payload.dims = {0, 0};
    payload.form = TextPayload::Form::kMatrix;
    return;
  }
  size_t columns = 0;
  for (size_t row = 0; row < rows; ++row) {
    Ort::Value map = value.GetValue(static_cast<int>(row), allocator);
    if (row == 0 && map.GetTypeInfo().GetONNXType() != ONNX_TYPE_MAP) return;  // not maps
    Ort::Value keys = map.GetValue(0, allocator);
    Ort::Value values = map.GetValue(1, allocator);
    Ort::TensorTypeAndShapeInfo keyInfo = keys.GetTensorTypeAndShapeInfo();
    Ort::TensorTypeAndShapeInfo valueInfo = values.GetTensorTypeAndShapeInfo();
    ONNXTensorElementDataType keyType = keyInfo.GetElementType();
    ONNXTensorElementDataType valueType = valueInfo.GetElementType();
    bool keysFit =
        keyType == ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING || keyType == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    if (!keysFit || valueType != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      payload.refusal =
          std::string("it is a sequence of map(") + ElementTypeName(keyType) + ", " +
          ElementTypeName(valueType) +
          "): only maps of string or int64 keys to float values are delivered (as a float32 matrix)";
      return;
    }
    size_t count = keyInfo.GetElementCount();
    if (row == 0) {
      columns = count;
      payload.integerKeys = keyType == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
      if (payload.integerKeys) {
        const int64_t* first = keys.GetTensorData<int64_t>();
        payload.integerKeyValues.assign(first, first + count);
      } else {
        payload.stringKeys = StringsOf(keys, count);
      }
      payload.bytes.resize(rows * columns * sizeof(float));
    } else {
      bool same = count == columns && (keyType == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) == payload.integerKeys;
      if (same && payload.integerKeys) {
        same = count == 0 || std::memcmp(keys.GetTensorData<int64_t>(), payload.integerKeyValues.data(),
                                         count * sizeof(int64_t)) == 0;
      } else if (same) {
        same = StringsOf(keys, count) == payload.stringKeys;
      }
      if (!same) {
        payload.refusal = "its maps do not all have the same keys (map " + std::to_string(row) +
                          " differs from map 0), so they cannot be delivered as one matrix";
        return;
      }
    }
    if (columns > 0) {
      std::memcpy(payload.bytes.data() + row * columns * sizeof(float), values.GetTensorData<float>(),
                  columns * sizeof(float));
    }
  }
  payload.dims = {static_cast<int64_t>(rows), static_cast<int64_t>(columns)};
  payload.form = TextPayload::Form::kMatrix;
}

// Defined, so that no setter on the prototype runs: not enumerable, writable or configurable.
void Carry(Napi::Object holder, Napi::Value key, Napi::Value value) {
  holder.DefineProperty(Napi::PropertyDescriptor::Value(key.As<Napi::Name>(), value, napi_default));
}

}  // namespace

std::string ReadStrings(Napi::Env env, Napi::Array array, Strings& strings) {
  uint32_t length = array.Length();
  strings.ends.reserve(std::min<uint32_t>(length, 1u << 16));  // a sparse array may claim any length
  size_t used = 0;
  for (uint32_t i = 0; i < length; ++i) {
    Napi::Value element = array.Get(i);
    napi_valuetype type = element.Type();
    if (type != napi_string) {
      return std::string("data[") + std::to_string(i) + "] is " + JavascriptTypeName(type) +
             ", not a string: under a string input, data is an array of strings";
    }
    // Written straight after the strings before it. A write that stops within a character's width
    // of the room's end may have been cut, and is done again into room of the exact size.
    if (strings.bytes.size() - used < 4096)
      strings.bytes.resize(std::max<size_t>(2 * strings.bytes.size(), 65536));
    size_t room = strings.bytes.size() - used;
    size_t written = 0;
    NAPI_THROW_IF_FAILED(env, napi_get_value_string_utf8(env, element, &strings.bytes[used], room, &written),
                         "");
    if (written + 5 > room) {
      NAPI_THROW_IF_FAILED(env, napi_get_value_string_utf8(env, element, nullptr, 0, &written), "");
      strings.bytes.resize(std::max(2 * strings.bytes.size(), used + written + 4096));
      NAPI_THROW_IF_FAILED(
          env, napi_get_value_string_utf8(env, element, &strings.bytes[used], written + 1, &written), "");
    }
    used += written;
    strings.ends.push_back(used);
  }
  strings.bytes.resize(used);
  return "";
}

std::string StringCountMismatch(const std::vector<int64_t>& dims, size_t count) {
  // The elements the shape holds, exact up to 2^62 and "more than" past it: no overflow.
  constexpr uint64_t kCap = uint64_t{1} << 62;
  uint64_t holds = 1;
  bool saturated = false;
  for (int64_t dim : dims) {
    if (dim < 0) return "";  // the engine names a negative dimension itself
    if (dim == 0) {
      holds = 0;
      saturated = false;
    } else if (holds != 0 && !saturated) {
      if (holds > kCap / static_cast<uint64_t>(dim))
        saturated = true;
      else
        holds *= static_cast<uint64_t>(dim);
    }
  }
  if (!saturated && holds == count) return "";
  std::string shape = "[";
  for (size_t k = 0; k < dims.size(); ++k) shape += (k > 0 ? ", " : "") + std::to_string(dims[k]);
  shape += "]";
  bool fewer = !saturated && holds < count;
  std::string index = std::to_string(fewer ? holds : count);
  return "the shape " + shape + " holds " + (saturated ? "more than 2^62" : std::to_string(holds)) +
         " strings, but data has " + std::to_string(count) +
         (fewer ? " (data[" + index + "] is one too many)" : " (data[" + index + "] is missing)");
}

Ort::Value MakeStringTensor(const Strings& strings, const std::vector<int64_t>& dims) {
  Ort::AllocatorWithDefaultOptions allocator;
  Ort::Value value =
      Ort::Value::CreateTensor(allocator, dims.data(), dims.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING);
  size_t start = 0;
  for (size_t k = 0; k < strings.ends.size(); ++k) {
    size_t byteLength = strings.ends[k] - start;
    char* into = value.GetResizedStringTensorElementBuffer(k, byteLength);
    if (byteLength > 0) std::memcpy(into, strings.bytes.data() + start, byteLength);
    start = strings.ends[k];
  }
  return value;
}

std::string DescribeType(const Ort::ConstTypeInfo& type) { return Words(type, false); }

std::string WithLocaleAdvice(const std::string& engineMessage) {
  const std::string marker = "Failed to construct locale with name:";
  size_t at = engineMessage.find(marker);
  if (at == std::string::npos) return engineMessage;
  size_t from = at + marker.size();
  size_t to = engineMessage.find_first_of(" \t\r\n:,", from);
  std::string name = engineMessage.substr(from, to == std::string::npos ? std::string::npos : to - from);
  size_t dot = name.find('.');
  std::string language = name.substr(0, dot);
  std::string charset = dot == std::string::npos ? "UTF-8" : name.substr(dot + 1);
  return "the model's StringNormalizer asks for the locale \"" + name +
         "\", which this system does not have. Install it (Debian, Ubuntu: apt-get install locales, "
         "add the line \"" +
         name + " " + charset +
         "\" to /etc/locale.gen and run locale-gen), or make it without root "
         "(localedef -i " +
         language + " -f " + charset + " DIR/" + name +
         ", then start the process with LOCPATH=DIR), or give the node a locale this system has "
         "(its \"locale\" attribute, such as C.UTF-8; locale -a lists them). The engine's message: " +
         engineMessage;
}

TextPayload ReadTextOutput(const Ort::Value& value, const std::string& declaredKind) {
  TextPayload payload;
  try {
    // An output the engine left without data (a graph output that is an input nobody fed, an
    // empty optional) has no type to ask for: it is refused as before, as not a tensor.
    if (value == nullptr || !value.HasValue()) return payload;
    if (value.IsTensor()) {
      if (value.GetTensorTypeAndShapeInfo().GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING) {
        ReadStringTensor(value, payload);
      }
    } else if (value.GetTypeInfo().GetONNXType() == ONNX_TYPE_SEQUENCE) {
      ReadMapSequence(value, declaredKind, payload);
    }
  } catch (const std::exception& e) {
    payload = TextPayload{};
    payload.refusal = e.what();
  }
  if (!payload.refusal.empty()) payload.bytes = {};
  return payload;
}

Napi::ArrayBuffer DeliverTextPayload(Napi::Env env, TextPayload& payload) {
  if (!payload.refusal.empty()) throw std::runtime_error(payload.refusal);
  Napi::ArrayBuffer buffer = Napi::ArrayBuffer::New(env, payload.bytes.size());
  if (!payload.bytes.empty()) std::memcpy(buffer.Data(), payload.bytes.data(), payload.bytes.size());
  Napi::Object keys = AddonKeys(env);
  Carry(buffer, keys.Get(uint32_t{AddonData::kOutputShape}),
        Napi::String::New(env, DecimalList(payload.dims.data(), payload.dims.size())));
  if (payload.form == TextPayload::Form::kStrings) {
    Carry(buffer, keys.Get(uint32_t{AddonData::kStarts}), Napi::String::New(env, payload.starts));
  } else {
    size_t count = payload.integerKeys ? payload.integerKeyValues.size() : payload.stringKeys.size();
    Napi::Array list = Napi::Array::New(env, count);
    for (uint32_t k = 0; k < count; ++k) {
      if (payload.integerKeys)
        list.Set(k, Napi::BigInt::New(env, payload.integerKeyValues[k]));
      else
        list.Set(k, Napi::String::New(env, payload.stringKeys[k]));
    }
    list.Freeze();
    Carry(buffer, keys.Get(uint32_t{AddonData::kMapKeys}), list);
  }
  return buffer;
}

void CarryKind(Napi::Env env, Napi::Object node, const std::string& typeText) {
  Carry(node, AddonKeys(env).Get(uint32_t{AddonData::kKind}), Napi::String::New(env, typeText));
}
