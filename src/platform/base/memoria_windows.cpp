#include <malloc.h>

#include "platform/base/memoria.hpp"

namespace orvalis::platform {

// Windows' heap hands blocks this large straight to VirtualAlloc, and back
// to the system when they are freed.
void DevolverBlocosGrandes() {}

// Windows has no per-process switch: what Windows Error Reporting keeps of a
// crash is the machine's setting. Nothing to do here.
bool ImpedirDespejoDeMemoria() { return true; }

// No GLib on Windows, and its heap returns large blocks by itself.
void AlocarGLibPeloMalloc(char**) {}
void DevolverMemoriaLiberada() {}

std::size_t internal::tamanhoDoBloco(void* p) { return ::_msize(p); }

}  // namespace orvalis::platform
