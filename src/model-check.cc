// The model check (model-check.h): a walk over the protobuf wire format of an ONNX model that
// descends only into the messages that can hold tensors, and the rules for external-data
// locations. No protobuf library: the walk needs tags, lengths and a few field numbers of
// onnx.proto, nothing else.
#include "model-check.h"

#include <cstdint>
#include <vector>

namespace {

// The messages of onnx.proto the walk descends into. Every other length-delimited field is
// skipped whole, payloads (raw_data, float_data, ...) included.
enum class Message {
  kModel,
  kGraph,
  kNode,
  kAttribute,
  kFunction,
  kTrainingInfo,
  kSparseTensor,
  kTensor,
  kNone
};

// The message a length-delimited field of `parent` holds, kNone for fields skipped.
Message Child(Message parent, uint64_t field) {
  switch (parent) {
    case Message::kModel:  // graph, training_info, functions
      return field == 7    ? Message::kGraph
             : field == 20 ? Message::kTrainingInfo
             : field == 25 ? Message::kFunction
                           : Message::kNone;
    case Message::kGraph:  // node, initializer, sparse_initializer
      return field == 1    ? Message::kNode
             : field == 5  ? Message::kTensor
             : field == 15 ? Message::kSparseTensor
                           : Message::kNone;
    case Message::kNode:  // attribute
      return field == 5 ? Message::kAttribute : Message::kNone;
    case Message::kAttribute:  // t, g, tensors, graphs, sparse_tensor, sparse_tensors
      return field == 5 || field == 10    ? Message::kTensor
             : field == 6 || field == 11  ? Message::kGraph
             : field == 22 || field == 23 ? Message::kSparseTensor
                                          : Message::kNone;
    case Message::kFunction:  // node, attribute_proto (defaults of the function's attributes)
      return field == 7 ? Message::kNode : field == 11 ? Message::kAttribute : Message::kNone;
    case Message::kTrainingInfo:  // initialization, algorithm
      return field == 1 || field == 2 ? Message::kGraph : Message::kNone;
    case Message::kSparseTensor:  // values, indices
      return field == 1 || field == 2 ? Message::kTensor : Message::kNone;
    default:
      return Message::kNone;
  }
}

// Deeper than the engine's protobuf parser goes (100 nested messages by default): a model nested
// further is refused here rather than walked on a deep stack.
constexpr int kDepthLimit = 100;

// The heart of the engine's marker "*/_ORT_MEM_ADDR_/*": any location holding it is refused.
constexpr std::string_view kMemoryMarker = "_ORT_MEM_ADDR_";

#ifdef _WIN32
constexpr bool kWindowsPaths = true;
#else
constexpr bool kWindowsPaths = false;
#endif

enum class Walk { kOk, kMalformed, kRefused };

struct Walker {
  ModelSource source;
  std::string refusal;

  bool ReadVarint(const unsigned char*& p, const unsigned char* end, uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64 && p < end; shift += 7) {
      unsigned char byte = *p++;
      value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }

  // Skips one field's value of `wireType` (a group up to its end tag); false when malformed.
  bool SkipValue(const unsigned char*& p, const unsigned char* end, uint64_t field, uint64_t wireType,
                 int depth) {
    uint64_t n = 0;
    switch (wireType) {
      case 0:
        return ReadVarint(p, end, n);
      case 1:
        if (end - p < 8) return false;
        p += 8;
        return true;
      case 2:
        if (!ReadVarint(p, end, n) || n > static_cast<uint64_t>(end - p)) return false;
        p += n;
        return true;
      case 3:
        if (depth >= kDepthLimit) return false;
        for (;;) {
          uint64_t tag = 0;
          if (!ReadVarint(p, end, tag) || (tag >> 3) == 0) return false;
          if ((tag & 7) == 4) return (tag >> 3) == field;
          if (!SkipValue(p, end, tag >> 3, tag & 7, depth + 1)) return false;
        }
      case 5:
        if (end - p < 4) return false;
        p += 4;
        return true;
      default:
        return false;
    }
  }

  // A StringStringEntryProto of a tensor's external_data: its value when its key is "location".
  static bool Location(const unsigned char* p, const unsigned char* end, std::string& location,
                       bool& isLocation) {
    Walker skipper{ModelSource::kPath, {}};
    isLocation = false;
    std::string key;
    while (p < end) {
      uint64_t tag = 0;
      if (!skipper.ReadVarint(p, end, tag) || (tag >> 3) == 0) return false;
      const unsigned char* start = p;
      if (!skipper.SkipValue(p, end, tag >> 3, tag & 7, 0)) return false;
      if ((tag & 7) != 2 || ((tag >> 3) != 1 && (tag >> 3) != 2)) continue;
      uint64_t length = 0;
      skipper.ReadVarint(start, p, length);
      std::string text(reinterpret_cast<const char*>(start), static_cast<size_t>(length));
      if ((tag >> 3) == 1)
        key = std::move(text);
      else
        location = std::move(text);
    }
    isLocation = key == "location";
    return true;
  }

  Walk Judge(const std::string& tensor, const std::string& location) {
    std::string where = "tensor " + Quoted(tensor) + " keeps its data in " + Quoted(location);
    if (location.find(kMemoryMarker) != std::string::npos) {
      refusal = where +
                ", the engine's marker for memory it has already loaded: from a model file it would read the "
                "process's own memory, so the model is refused";
      return Walk::kRefused;
    }
    if (source == ModelSource::kBytes) {
      refusal = where +
                ", an external file, which a model given as bytes has no folder to find in: load the model "
                "from its path instead, with the file in the model's folder";
      return Walk::kRefused;
    }
    auto separator = [](char c) { return c == '/' || (kWindowsPaths && c == '\\'); };
    bool outside = location.empty() || separator(location[0]) || location.find('\0') != std::string::npos ||
                   (kWindowsPaths && location.find(':') != std::string::npos);
    for (size_t start = 0; !outside && start <= location.size();) {
      size_t stop = start;
      while (stop < location.size() && !separator(location[stop])) ++stop;
      outside = location.compare(start, stop - start, "..") == 0;
      start = stop + 1;
    }
    if (outside) {
      refusal = where +
                ", which is not a file in the model's folder: external data must be named by a relative path "
                "inside that folder (no leading separator, no \"..\"" +
                (kWindowsPaths ? std::string(", no drive letter") : std::string()) + ")";
      return Walk::kRefused;
    }
    return Walk::kOk;
  }

  Walk Visit(Message kind, const unsigned char* p, const unsigned char* end, int depth) {
    if (depth > kDepthLimit) {
      refusal = "the model nests its messages (graphs within graphs) more than " +
                std::to_string(kDepthLimit) + " deep, further than the engine reads";
      return Walk::kRefused;
    }
    std::string name;
    std::vector<std::string> locations;
    while (p < end) {
      uint64_t tag = 0;
      if (!ReadVarint(p, end, tag) || (tag >> 3) == 0) return Walk::kMalformed;
      uint64_t field = tag >> 3;
      const unsigned char* start = p;
      if (!SkipValue(p, end, field, tag & 7, depth)) return Walk::kMalformed;
      if ((tag & 7) != 2) continue;
      uint64_t length = 0;
      ReadVarint(start, p, length);  // read before: cannot fail
      if (kind == Message::kTensor) {
        if (field == 8) name.assign(reinterpret_cast<const char*>(start), static_cast<size_t>(length));
        if (field == 13) {
          std::string location;
          bool isLocation = false;
          if (!Location(start, p, location, isLocation)) return Walk::kMalformed;
          if (isLocation) locations.push_back(std::move(location));
        }
        continue;
      }
      Message child = Child(kind, field);
      if (child == Message::kNone) continue;
      Walk inner = Visit(child, start, p, depth + 1);
      if (inner != Walk::kOk) return inner;
    }
    for (const std::string& location : locations) {
      if (Judge(name, location) != Walk::kOk) return Walk::kRefused;
    }
    return Walk::kOk;
  }
};

// The length of the valid UTF-8 sequence at the start of `text`, 0 when there is none.
size_t Utf8Sequence(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                  : lead >= 0xe0 && lead <= 0xef ? 3
                  : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                 : 0;
  if (length == 0 || text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
  }
  unsigned char second = byte(1);
  if (lead == 0xe0 && second < 0xa0) return 0;  // overlong
  if (lead == 0xed && second > 0x9f) return 0;  // a surrogate
  if (lead == 0xf0 && second < 0x90) return 0;  // overlong
  if (lead == 0xf4 && second > 0x8f) return 0;  // above U+10FFFF
  return length;
}

}  // namespace

std::string CheckExternalData(const unsigned char* bytes, size_t size, ModelSource source) {
  Walker walker{source, {}};
  if (walker.Visit(Message::kModel, bytes, bytes + size, 0) == Walk::kRefused) return walker.refusal;
  return {};
}

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    size_t length = Utf8Sequence(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string Quoted(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  while (!text.empty()) {
    auto lead = static_cast<unsigned char>(text[0]);
    size_t length = Utf8Sequence(text);
    if (length > 1 || (length == 1 && lead >= 0x20 && lead < 0x7f && lead != '"')) {
      out.append(text.substr(0, length));
    } else {
      length = 1;
      out += "\\x";
      out += kHex[lead >> 4];
      out += kHex[lead & 15];
    }
    text.remove_prefix(length);
  }
  return out + "\"";
}
