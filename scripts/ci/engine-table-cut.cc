// LD_PRELOAD shim that checks the add-on calls nothing the engine's table lacks: it hands out a
// copy of the engine's version-20 table, cut at that version's size (derived from the headers,
// bench/engine_interpose.h), with every later entry, those newer headers have and as many again
// past them, a trap that names its entry and aborts the process.
//
// With OCS_ENGINE_TABLE_LOG set, each process appends to that file one line when it hands out the
// table ("table <pid> <entries>") and one when a trap is hit ("trap <pid> <index> <name>"), so a
// check sees both even where a test keeps a child's stderr to itself (scripts/ci/engine-table.sh).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "../../bench/engine_interpose.h"

namespace {

struct Cut {
  static constexpr const char* kName = "engine-table-cut";
  static void Wrap(OrtApi& table);
};
using Engine = EngineInterpose<Cut>;

void Log(const char* line, int length) {
  const char* path = std::getenv("OCS_ENGINE_TABLE_LOG");
  if (path == nullptr || *path == '\0' || length <= 0) return;
  // One write of a short line to a file opened for appending: lines of processes running at the
  // same time do not interleave.
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t written = write(fd, line, static_cast<size_t>(length));
  (void)written;
  close(fd);
}

template <std::size_t I>
void Trap() {
  // Entries the headers declare have a name; those past the headers' table have only their index.
  const bool named = I < kHeaderApiEntries;
  const char* name = named ? kEngineApiNames[I] : "-";
  char line[256];
  int length = std::snprintf(line, sizeof line, "trap %d %zu %s\n", static_cast<int>(getpid()), I, name);
  Log(line, length);
  std::fprintf(stderr,
               "engine-table-cut: the add-on called entry %zu%s%s%s of the engine's API table, past the %zu "
               "entries of API version %d: the engine it is built for does not have it\n",
               I, named ? " (" : "", named ? name : "", named ? ")" : "", kEngineApiEntries,
               OCS_ENGINE_API_VERSION);
  std::abort();
}

template <std::size_t... I>
void SetTraps(Engine::Entry* entries, std::index_sequence<I...>) {
  ((entries[kEngineApiEntries + I] = &Trap<kEngineApiEntries + I>), ...);
}

void Cut::Wrap(OrtApi&) {
  SetTraps(Engine::Entries(), std::make_index_sequence<Engine::kEntries - kEngineApiEntries>());
  char line[64];
  int length =
      std::snprintf(line, sizeof line, "table %d %zu\n", static_cast<int>(getpid()), kEngineApiEntries);
  Log(line, length);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const OrtApiBase* OrtGetApiBase(void) NO_EXCEPTION {
  return Engine::Base();
}
