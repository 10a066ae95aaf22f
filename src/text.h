// String tensors and sequences of maps, both ways: a STRING tensor made from strings already read
// from JavaScript, and the outputs that are not fixed-width tensors (a STRING tensor, a sequence of
// maps as ZipMap writes them) read on the pool thread into a flat payload that the JavaScript
// thread turns into one ArrayBuffer with its boundaries or keys beside it (text.cc).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "addon.h"

// Strings read from JavaScript, back to back in UTF-8, and where each ends.
struct Strings {
  std::string bytes;
  std::vector<size_t> ends;
};

// Reads every element of `array` as a string (UTF-8), in index order, into `strings`: each element
// is read once, and nothing is made from them here. Returns what is wrong with the first element
// that is not a string ("data[2] is a number, ..."; the reading stops there), "" when all are.
std::string ReadStrings(Napi::Env env, Napi::Array array, Strings& strings);

// Why `count` strings do not fill a tensor of `dims` ("the shape [2, 2] holds 4 strings, but data
// has 3 (data[3] is missing)"); "" when they do, or when a dimension is negative (the engine's to
// refuse).
std::string StringCountMismatch(const std::vector<int64_t>& dims, size_t count);

// A STRING tensor of `dims` holding `strings`, byte for byte (an embedded NUL is kept), in memory
// the engine allocates: it borrows nothing. Touches no JavaScript value. Throws Ort::Exception.
Ort::Value MakeStringTensor(const Strings& strings, const std::vector<int64_t>& dims);

// What an engine value is, in words: "float", "string", "sequence of map(string, float)",
// "sequence of tensor(int64)", "optional tensor(float)", ...
std::string DescribeType(const Ort::ConstTypeInfo& type);

// The engine's load failure for a missing locale (StringNormalizer asks for one), with what to do
// about it; any other message unchanged.
std::string WithLocaleAdvice(const std::string& engineMessage);

// An output that is not a fixed-width tensor, in the form it is delivered. Made on the pool thread
// from the engine's value (no JavaScript there), delivered on the JavaScript thread.
struct TextPayload {
  enum class Form { kNone, kStrings, kMatrix };
  Form form = Form::kNone;  // kNone: a fixed-width tensor, delivered as any other
  std::vector<char> bytes;  // the strings' bytes back to back, or the float32 matrix row by row
  std::vector<int64_t> dims;
  std::string starts;  // kStrings: each string's first byte, in decimal, comma-separated
  bool integerKeys = false;
  std::vector<std::string> stringKeys;  // kMatrix: the columns' keys, sorted
  std::vector<int64_t> integerKeyValues;
  std::string refusal;  // why the value cannot be delivered; empty when it can
};

// Reads a STRING tensor or a sequence of maps with float values into a payload; any other value
// that is not a delivered kind keeps form kNone (or, for a sequence of other maps, a refusal that
// spells out its kind). `declaredKind` (the output's record) tells an empty sequence of maps. Runs on
// the pool thread; never throws.
TextPayload ReadTextOutput(const Ort::Value& value, const std::string& declaredKind);

// The payload's ArrayBuffer, carrying its dimensions under the shape key and, under their own
// registered symbols, the strings' starts or the keys. Throws on a refusal.
Napi::ArrayBuffer DeliverTextPayload(Napi::Env env, TextPayload& payload);

// A node record's kind in words (OrtSessionNodeInfo::typeText), under the kind key: hidden, as a
// buffer's shape is, so that { name, type, shape } stays what it was.
void CarryKind(Napi::Env env, Napi::Object node, const std::string& typeText);

// The registered symbols' names; lib/tensor.js reads the values under them.
constexpr const char* kStartsKeyName = "onnx-cpu-session.starts";
constexpr const char* kKeysKeyName = "onnx-cpu-session.keys";
constexpr const char* kKindKeyName = "onnx-cpu-session.kind";
