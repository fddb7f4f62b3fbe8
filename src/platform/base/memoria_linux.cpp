#include <malloc.h>
#include <sys/resource.h>

#include "platform/base/memoria.hpp"

namespace orvalis::platform {

void DevolverBlocosGrandes() {
  // A fixed threshold: glibc's own rises after each large free, after which
  // 12 MiB bodies would be carved from the heap and kept there.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

bool ImpedirDespejoDeMemoria() {
  // A zero limit, the hard one too, so nothing started later raises it again;
  // systemd-coredump, behind a pipe, honours it as well. PR_SET_DUMPABLE would
  // also do, but would hide /proc/<pid>/fd and the like from the user's tools.
  const rlimit nenhum{0, 0};
  return ::setrlimit(RLIMIT_CORE, &nenhum) == 0;
}

std::size_t internal::tamanhoDoBloco(void* p) { return ::malloc_usable_size(p); }

}  // namespace orvalis::platform
