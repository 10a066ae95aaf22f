// What the add-on checks in a model before the engine loads it: where its tensors' external data
// would be read from, and the names it gives its inputs and outputs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// How the engine is to receive the model: by its path (external data is read from its folder) or
// as bytes (external data would be read relative to the process's working folder).
enum class ModelSource { kPath, kBytes };

// Walks the model's protobuf structure once, skipping tensor payloads, and looks at every tensor
// the engine may read external data for: graph initializers, sparse initializers, tensors in
// attributes and in subgraphs, at any depth, and in functions. Returns the message that refuses
// the model, or an empty string. Refused: the engine's in-memory marker as a location (it makes
// the engine read the process's own memory), a location that is absolute or leaves the model's
// folder, and from bytes any external data at all. Bytes that are not a protobuf message pass:
// the engine refuses them with its own message.
std::string CheckExternalData(const unsigned char* bytes, size_t size, ModelSource source);

// True when `text` is valid UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// Exactly these strings survive the conversion to a JavaScript string and back unchanged.
bool IsValidUtf8(std::string_view text);

// `text` in double quotes for a message, with every byte that is not printable ASCII, and the
// double quote, written as \xNN; valid UTF-8 above ASCII is kept as it is (a Windows path keeps
// its backslashes).
std::string Quoted(std::string_view text);
