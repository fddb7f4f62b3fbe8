#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's own (g++ ships no header declaring it).
extern "C" void __sanitizer_purge_allocator();
#endif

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

void AlocarGLibPeloMalloc(char** argv) {
  // GLib reads G_SLICE once, in its own initialiser, before main runs: only a
  // new start sees the variable.
  if (std::getenv("G_SLICE") != nullptr || argv == nullptr || argv[0] == nullptr) return;
  if (::setenv("G_SLICE", "always-malloc", 1) != 0) return;
  ::execv("/proc/self/exe", argv);
}

void DevolverMemoriaLiberada() {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator stands in for malloc's and keeps its own free lists.
  __sanitizer_purge_allocator();
#else
  ::malloc_trim(0);
#endif
}

std::size_t internal::tamanhoDoBloco(void* p) { return ::malloc_usable_size(p); }

}  // namespace orvalis::platform
