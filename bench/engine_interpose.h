// Interposing the engine's API from an LD_PRELOAD shim (bench/run_trace.cc,
// scripts/dev/stress/engine-count.cc, scripts/ci/engine-table-cut.cc): the shim's OrtGetApiBase finds
// the engine's own and hands out a copy of its version-20 table in which the shim has replaced the
// entries it watches.
//
// A shim declares struct S { static constexpr const char* kName = "..."; static void Wrap(OrtApi&); },
// calls the real entries through EngineInterpose<S>::real, and defines
//   extern "C" __attribute__((visibility("default"))) const OrtApiBase* OrtGetApiBase(void) NO_EXCEPTION {
//     return EngineInterpose<S>::Base();
//   }
// The build writes engine_api_table.h (scripts/dev/engine-api-table.js): the headers' entries by
// name, and the last one of version 20, so the copy holds what the engine's table has and no more.
#pragma once
#include <dlfcn.h>
#include <onnxruntime_c_api.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine_api_table.h"

// The entries of the engine's version-20 table, and of the headers' (more, if they are newer).
inline constexpr std::size_t kEngineApiEntries = offsetof(OrtApi, OCS_ENGINE_API_LAST) / sizeof(void*) + 1;
inline constexpr std::size_t kHeaderApiEntries = sizeof(OrtApi) / sizeof(void*);
static_assert(sizeof(kEngineApiNames) / sizeof(*kEngineApiNames) == kHeaderApiEntries,
              "engine_api_table.h does not list every entry of the headers' OrtApi");
static_assert(OCS_ENGINE_API_VERSION == 20, "the shims hand out the version-20 table");

template <typename Shim>
struct EngineInterpose {
  static inline const OrtApiBase* realBase = nullptr;
  static inline const OrtApi* real = nullptr;  // the engine's own table, set before Wrap runs

  // The copy's entries: the headers' table, then as many again past its end. Those past the
  // engine's own stay null unless the shim sets them (in Wrap, through Entries()).
  static constexpr std::size_t kEntries = 2 * kHeaderApiEntries;
  using Entry = void (*)();
  static Entry* Entries() { return table.entries; }

  static const OrtApiBase* Base() {
    if (realBase == nullptr) {
      // Another shim preloaded after this one comes first (shims chain); then the engine: in
      // Node.js a dependency of the add-on, loaded into the add-on's own (local) scope, so it is
      // found by its name; a program linked against it finds it next in line.
      using GetBase = const OrtApiBase* (*)();
      auto base = reinterpret_cast<GetBase>(dlsym(RTLD_NEXT, "OrtGetApiBase"));
      if (base == nullptr) {
        void* engine = dlopen("libonnxruntime.so.1", RTLD_LAZY | RTLD_NOLOAD);
        if (engine != nullptr) base = reinterpret_cast<GetBase>(dlsym(engine, "OrtGetApiBase"));
      }
      if (base == nullptr) {
        std::fprintf(stderr, "%s: the engine's OrtGetApiBase was not found\n", Shim::kName);
        std::abort();
      }
      realBase = base();
    }
    return &interposed;
  }

 private:
  union Table {
    OrtApi api;
    Entry entries[kEntries];
  };
  static inline Table table{};

  static const OrtApi* ORT_API_CALL GetApi(uint32_t version) NO_EXCEPTION {
    const OrtApi* api = realBase->GetApi(version);
    // Only the version the programs here ask for is wrapped, and only its entries are copied:
    // reading the engine's table past them would read whatever memory follows it.
    if (api == nullptr || version != 20) return api;
    static std::once_flag once;
    std::call_once(once, [api] {
      real = api;
      std::memcpy(table.entries, api, kEngineApiEntries * sizeof(Entry));
      Shim::Wrap(table.api);
    });
    return &table.api;
  }

  static const char* ORT_API_CALL GetVersionString() NO_EXCEPTION { return realBase->GetVersionString(); }

  static inline const OrtApiBase interposed = {GetApi, GetVersionString};
};
