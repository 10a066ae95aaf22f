// The constructor's first argument, told apart: no model, a model path (a string, or a file: URL
// taken as its path, as node:fs takes them) or the model's bytes.
#pragma once

#include <napi.h>

#include <cstddef>

struct ModelArgument {
  enum class Kind { kNone, kPath, kBytes } kind = Kind::kNone;
  Napi::String path;           // kPath: without NUL characters
  const void* data = nullptr;  // kBytes: read in place during the constructor
  size_t byteLength = 0;
};

// Throws a Napi::TypeError carrying a node:fs-style `code` for anything else than undefined, a
// string, a file: URL, a typed array, a DataView or an ArrayBuffer, for a path with a NUL
// character, and for a URL that names no local file.
ModelArgument ReadModelArgument(Napi::Value model);
