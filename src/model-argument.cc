// Telling the constructor's first argument apart (model-argument.h), with the codes and messages
// node:fs gives for the same faults of a path.
#include "model-argument.h"

#include <string>

#include "addon.h"

namespace {

// Sorts the constructor's model value into nothing given, a path or a span of bytes, and throws a
// TypeError carrying a "code" property for anything else. ReadModelArgument drives it: buffers are
// recognised first by their native type, and only then does IsUrl read properties, which can run
// the caller's getters. A URL goes through PathOfUrl, and its result meets the same null check as
// a plain string. Described is reached only on the way to an error.
Napi::TypeError Fault(Napi::Env env, const char* code, const std::string& message) {
  Napi::TypeError error = Napi::TypeError::New(env, message);
  error.Set("code", Napi::String::New(env, code));
  return error;
}

// A value as node:fs shows it in "Received ...".
std::string Described(Napi::Value value) {
  switch (value.Type()) {
    case napi_null:
      return "null";
    case napi_function: {
      Napi::Value name = value.As<Napi::Object>().Get("name");
      return "function " + (name.IsString() ? name.As<Napi::String>().Utf8Value() : std::string());
    }
    case napi_object: {
      Napi::Value constructor = value.As<Napi::Object>().Get("constructor");
      // An object without a constructor function, such as Object.create(null), ends as "an
      // object", while {} gives "an instance of Object".
      Napi::Value name =
          constructor.IsFunction() ? constructor.As<Napi::Object>().Get("name") : value.Env().Undefined();
      if (name.IsString() && name.As<Napi::String>().Utf8Value() != "")
        return "an instance of " + name.As<Napi::String>().Utf8Value();
      return "an object";
    }
    case napi_symbol:
      return "type symbol";
    case napi_bigint:
      // ToString gives a bigint's digits without the suffix, so 5n is shown as "type bigint (5n)".
      return "type bigint (" + value.ToString().Utf8Value() + "n)";
    default:  // number, boolean
      return std::string("type ") + (value.IsNumber() ? "number" : "boolean") + " (" +
             value.ToString().Utf8Value() + ")";
  }
}

// node:fs's test for a URL object, which works across realms and for URL subclasses.
bool IsUrl(Napi::Value value) {
  if (!value.IsObject()) return false;
  Napi::Object object = value.As<Napi::Object>();
  Napi::Value href = object.Get("href");
  Napi::Value protocol = object.Get("protocol");
  // Objects from Node's legacy url.parse also have href and protocol, but they define auth and
  // path as well, null included, so the last two tests turn them down.
  return href.IsString() && href.As<Napi::String>().Utf8Value() != "" && protocol.IsString() &&
         protocol.As<Napi::String>().Utf8Value() != "" && object.Get("auth").IsUndefined() &&
         object.Get("path").IsUndefined();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A file: URL's path, as node:fs's fileURLToPath makes it on this platform.
Napi::String PathOfUrl(Napi::Env env, Napi::Object url) {
  if (url.Get("protocol").As<Napi::String>().Utf8Value() != "file:")
    throw Fault(env, "ERR_INVALID_URL_SCHEME", "The URL must be of scheme file");
  std::string host = url.Get("hostname").ToString().Utf8Value();
  std::string encoded = url.Get("pathname").ToString().Utf8Value();
#ifdef _WIN32
  const char* encodedSeparators = "File URL path must not include encoded \\ or / characters";
#else
  const char* encodedSeparators = "File URL path must not include encoded / characters";
#endif
  std::string path;
  for (size_t i = 0; i < encoded.size(); ++i) {
    // A percent sign without two hex digits after it is kept literally: "%4" at the end stays
    // "%4". The bound is tested first so that neither digit is read past the end.
    if (encoded[i] != '%' || i + 2 >= encoded.size() || HexDigit(encoded[i + 1]) < 0 ||
        HexDigit(encoded[i + 2]) < 0) {
      path += encoded[i];
      continue;
    }
    // "%41" gives 4 * 16 + 1 = 65, the letter A. A character of several UTF-8 bytes arrives one
    // escape at a time and is whole again once the path becomes a JavaScript string.
    char byte = static_cast<char>(HexDigit(encoded[i + 1]) * 16 + HexDigit(encoded[i + 2]));
#ifdef _WIN32
    if (byte == '/' || byte == '\\') throw Fault(env, "ERR_INVALID_FILE_URL_PATH", encodedSeparators);
#else
    // Once decoded, "%2F" would look like a real separator and change which folders the path
    // names.
    if (byte == '/') throw Fault(env, "ERR_INVALID_FILE_URL_PATH", encodedSeparators);
#endif
    path += byte;
    i += 2;
  }
#ifdef _WIN32
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  if (!host.empty()) {
    path = "\\\\" + host + path;  // a UNC path
  } else {
    // For "\C:\m.onnx" the letter is path[1], lowercased by setting bit 0x20. A path of two
    // characters or fewer gives 0, which fails the range test before path[2] is read.
    char letter = path.size() > 2 ? static_cast<char>(path[1] | 0x20) : 0;
    if (letter < 'a' || letter > 'z' || path[2] != ':')
      throw Fault(env, "ERR_INVALID_FILE_URL_PATH", "File URL path must be absolute");
    // Drops the leading backslash: "\C:\m.onnx" becomes "C:\m.onnx".
    path.erase(0, 1);
  }
#else
  if (!host.empty()) {
#ifdef __APPLE__
    const char* platform = "darwin";
#else
    const char* platform = "linux";
#endif
    throw Fault(env, "ERR_INVALID_FILE_URL_HOST",
                std::string("File URL host must be \"localhost\" or empty on ") + platform);
  }
#endif
  return Napi::String::New(env, path);
}

}  // namespace

ModelArgument ReadModelArgument(Napi::Value model) {
  Napi::Env env = model.Env();
  ModelArgument argument;
  if (model.IsUndefined()) return argument;
  if (model.IsTypedArray()) {
    // The view's own bytes: its byte offset and length, whatever its element type (the add-on's own
    // table of element sizes, which knows Float16Array).
    TypedArrayBytes view = ReadTypedArray(env, model);
    // Only the address and length are taken, so the caller's buffer must stay alive and attached
    // while they are used.
    argument.data = view.data;
    argument.byteLength = view.byteLength;
  } else if (model.IsDataView()) {
    Napi::DataView view = model.As<Napi::DataView>();
    argument.data = view.Data();
    argument.byteLength = view.ByteLength();
  } else if (model.IsArrayBuffer()) {
    Napi::ArrayBuffer buffer = model.As<Napi::ArrayBuffer>();
    argument.data = buffer.Data();
    argument.byteLength = buffer.ByteLength();
  } else if (model.IsString() || IsUrl(model)) {
    argument.path = model.IsString() ? model.As<Napi::String>() : PathOfUrl(env, model.As<Napi::Object>());
    // Searched after URL decoding, so a "%00" in a file: URL is caught as well as a null in a
    // plain string.
    std::u16string text = argument.path.Utf16Value();
    if (text.find(u'\0') != std::u16string::npos) {
      std::string utf8 = argument.path.Utf8Value();
      std::string escaped;
      for (char c : utf8) escaped += c == '\0' ? std::string("\\x00") : std::string(1, c);
      throw Fault(env, "ERR_INVALID_ARG_VALUE",
                  "The argument 'model' must be a path without null bytes. Received '" + escaped + "'");
    }
    argument.kind = ModelArgument::Kind::kPath;
    return argument;
  } else {
    throw Fault(
        env, "ERR_INVALID_ARG_TYPE",
        "The \"model\" argument must be a path (a string or a file: URL) or the model's bytes (a typed "
        "array, a DataView or an ArrayBuffer). Received " +
            Described(model));
  }
  // Only the three buffer branches get here; an empty buffer is still bytes, of length 0.
  argument.kind = ModelArgument::Kind::kBytes;
  return argument;
}
