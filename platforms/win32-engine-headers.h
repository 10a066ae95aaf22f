// Force-included into the Windows build of the add-on's sources: the engine's headers are written
// for Microsoft's compiler and use two of its annotations that MinGW's GCC lacks or rejects where
// they stand. Both mean nothing for 64-bit code generation, so they are defined away.
#pragma once
#define _Return_type_success_(expr)
#define _stdcall
