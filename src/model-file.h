// Reading a model file for the add-on's checks, only when it is a regular file: a pipe, a device
// or a folder is left to the engine, which reads (or refuses) the path as it does.
#pragma once

#include <optional>
#include <vector>

#ifdef _WIN32
using PathChar = wchar_t;  // the engine takes paths on Windows as UTF-16
#else
using PathChar = char;
#endif

// The whole contents of the regular file at `path`; none when the path names no regular file the
// process can open (missing, unreadable, a folder, a FIFO, a device). A FIFO is never opened.
std::optional<std::vector<unsigned char>> ReadRegularFile(const PathChar* path);
