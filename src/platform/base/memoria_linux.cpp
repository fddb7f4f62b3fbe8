#include <fcntl.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>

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

namespace {

// A start through /proc/self/exe names the process "exe" (what ps, top and
// pkill read); it gets its executable's name back, as the system would have
// given it, cut to the 15 bytes a name holds.
void restaurarNome() {
  std::array<char, 32> atual{};
  const int f = ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
  if (f < 0) return;
  const ssize_t lidos = ::read(f, atual.data(), atual.size() - 1);
  ::close(f);
  if (lidos <= 0 || std::string_view(atual.data(), static_cast<std::size_t>(lidos)) != "exe\n") {
    return;
  }
  std::array<char, 4096> caminho{};
  const ssize_t n = ::readlink("/proc/self/exe", caminho.data(), caminho.size() - 1);
  if (n <= 0) return;
  std::string_view nome(caminho.data(), static_cast<std::size_t>(n));
  // A replaced executable reads "<path> (deleted)".
  if (nome.ends_with(" (deleted)")) nome.remove_suffix(std::strlen(" (deleted)"));
  nome = nome.substr(nome.rfind('/') + 1);
  std::array<char, 16> curto{};
  nome.copy(curto.data(), curto.size() - 1);
  if (curto[0] != '\0') ::prctl(PR_SET_NAME, curto.data(), 0, 0, 0);
}

}  // namespace

void AlocarGLibPeloMalloc(char** argv) {
  // GLib reads G_SLICE once, in its own initialiser, before main runs: only a
  // new start sees the variable.
  if (std::getenv("G_SLICE") != nullptr) {
    restaurarNome();
    return;
  }
  if (argv == nullptr || argv[0] == nullptr) return;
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
