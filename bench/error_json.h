// The one-line JSON answer the native benchmark programs give for a failed command: the message
// with quotes and backslashes escaped and control characters dropped.
#pragma once
#include <string>

inline std::string ErrorJson(const std::string& message) {
  std::string escaped;
  for (char c : message) {
    if (c == '"' || c == '\\') escaped += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    escaped += c;
  }
  return "{\"error\":\"" + escaped + "\"}";
}
