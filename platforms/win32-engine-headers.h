// Force-included into the Windows builds of the add-on's sources: the engine's headers are written
// for Microsoft's compiler and use two of its annotations that MinGW's GCC lacks or rejects where
// they stand. Both mean nothing for x64 and arm64 code generation, so they are defined away (clang
// predefines _stdcall for MinGW targets, hence the #undef first).
#pragma once
#define _Return_type_success_(expr)
#undef _stdcall
#define _stdcall
