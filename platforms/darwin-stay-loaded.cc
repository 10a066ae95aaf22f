// Keeps the add-on loaded for the life of the process on macOS, as -z nodelete does on Linux and
// a pinned module on Windows. Node.js closes an add-on when the last worker thread that loaded it
// exits; unloading the add-on, and the engine library with it, while the process goes on would
// crash it. macOS has no link flag for that, so the module pins itself as it loads: it opens its
// own file again with RTLD_NODELETE (RTLD_NOLOAD: only the copy already loaded), which dyld keeps
// until exit. The handle is never closed on purpose.

#include <dlfcn.h>

namespace {

struct StayLoaded {
  StayLoaded() {
    Dl_info self{};
    // Any address inside this image names its file; the constructor's own object will do.
    if (dladdr(static_cast<const void*>(this), &self) != 0 && self.dli_fname != nullptr) {
      dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    }
  }
};

const StayLoaded stay_loaded;

}  // namespace
