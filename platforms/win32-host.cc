// Compiled into the Windows add-on only: binds its Node-API imports to whichever program loaded
// it, and keeps it loaded until that program exits.
#include <windows.h>
// windows.h first: delayimp.h uses its types.
#include <delayimp.h>

#include <cstring>

namespace {

// Node-API is imported from "node.exe" through a delay-load import library, so nothing is bound
// until the first Node-API call. By then the add-on has been loaded by the running program, which
// is the one that exports Node-API, whatever its file name: a renamed node.exe, or an application
// that embeds Node.js. Binding to that program's module instead of loading a file named node.exe
// is what makes the add-on work in both.
FARPROC WINAPI BindNodeApiToHost(unsigned event, PDelayLoadInfo info) {
  if (event == dliNotePreLoadLibrary && _stricmp(info->szDll, "node.exe") == 0) {
    return reinterpret_cast<FARPROC>(GetModuleHandleW(nullptr));
  }
  return nullptr;
}

// Node.js unloads an add-on when the last worker thread that loaded it exits, and onnxruntime.dll
// would go with it while engine threads may still run its code. Pinning the add-on keeps both
// mapped for the life of the process, as the Linux build's -z nodelete does.
void PinThisModule() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&BindNodeApiToHost), &self);
}

// Runs while the add-on is being loaded, before Node.js asks it to register.
struct OnLoad {
  OnLoad() {
    __pfnDliNotifyHook2 = BindNodeApiToHost;
    PinThisModule();
  }
} onLoad;

}  // namespace
