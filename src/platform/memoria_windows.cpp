#include <malloc.h>

#include "platform/memoria.hpp"

namespace orvalis::platform {

// Windows' heap hands blocks this large straight to VirtualAlloc, and back
// to the system when they are freed.
void DevolverBlocosGrandes() {}

std::size_t internal::tamanhoDoBloco(void* p) { return ::_msize(p); }

}  // namespace orvalis::platform
