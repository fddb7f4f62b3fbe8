#include <malloc.h>

#include "platform/memoria.hpp"

namespace orvalis::platform {

void DevolverBlocosGrandes() {
  // A fixed threshold: glibc's own rises after each large free, after which
  // 12 MiB bodies would be carved from the heap and kept there.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

std::size_t internal::tamanhoDoBloco(void* p) { return ::malloc_usable_size(p); }

}  // namespace orvalis::platform
