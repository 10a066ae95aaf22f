// Compiled into the prebuilt add-on only: local definitions of the two symbols that inline code in
// GCC 11+ libstdc++ headers references from glibc 2.32 and libstdc++ 3.4.29. Both are newer than
// what the engine library of a platform package needs, so without them the add-on would refuse to
// load on systems where the engine itself loads (scripts/ci/symbol-ceilings.sh checks this).
#include <new>

// glibc's flag "the process has only ever had one thread". 0 says "maybe several threads", so the
// inline reference-count code always takes the atomic path: correct everywhere, never faster.
extern "C" {
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;
}

namespace std {
// Thrown by allocators asked for more elements than fit; the library's own does the same.
__attribute__((visibility("hidden"), noreturn)) void __throw_bad_array_new_length() {
  throw bad_array_new_length();
}
}  // namespace std
