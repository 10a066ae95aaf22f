// Interposing the engine's API from an LD_PRELOAD shim (bench/run_trace.cc,
// scripts/stress/engine-count.cc): the shim's OrtGetApiBase finds the engine's own and hands out a
// copy of its version-20 table in which the shim has replaced the entries it watches.
//
// A shim declares struct S { static constexpr const char* kName = "..."; static void Wrap(OrtApi&); },
// calls the real entries through EngineInterpose<S>::real, and defines
//   extern "C" __attribute__((visibility("default"))) const OrtApiBase* OrtGetApiBase(void) NO_EXCEPTION {
//     return EngineInterpose<S>::Base();
//   }
#pragma once
#include <dlfcn.h>
#include <onnxruntime_c_api.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

template <typename Shim>
struct EngineInterpose {
  static inline const OrtApiBase* realBase = nullptr;
  static inline const OrtApi* real = nullptr;  // the engine's own table, set before Wrap runs

  static const OrtApiBase* Base() {
    if (realBase == nullptr) {
      // In Node.js the engine is a dependency of the add-on, loaded into the add-on's own (local)
      // scope, so it is found by its name; a program linked against it finds it next in line.
      using GetBase = const OrtApiBase* (*)();
      void* engine = dlopen("libonnxruntime.so.1", RTLD_LAZY | RTLD_NOLOAD);
      auto base = reinterpret_cast<GetBase>(engine ? dlsym(engine, "OrtGetApiBase")
                                                   : dlsym(RTLD_NEXT, "OrtGetApiBase"));
      if (base == nullptr) {
        std::fprintf(stderr, "%s: the engine's OrtGetApiBase was not found\n", Shim::kName);
        std::abort();
      }
      realBase = base();
    }
    return &interposed;
  }

 private:
  static inline OrtApi table;

  static const OrtApi* ORT_API_CALL GetApi(uint32_t version) NO_EXCEPTION {
    const OrtApi* api = realBase->GetApi(version);
    // Only the version the programs here ask for is wrapped. The copy is as large as the headers'
    // table, whose last entries are those of version 20 (the headers of 1.21 added none).
    if (api == nullptr || version != 20) return api;
    static std::once_flag once;
    std::call_once(once, [api] {
      real = api;
      std::memcpy(&table, api, sizeof table);
      Shim::Wrap(table);
    });
    return &table;
  }

  static const char* ORT_API_CALL GetVersionString() NO_EXCEPTION { return realBase->GetVersionString(); }

  static inline const OrtApiBase interposed = {GetApi, GetVersionString};
};
