#include <limits.h>
#include <unistd.h>

#include <vector>

#include "platform/processo.hpp"

namespace orvalis::platform {

core::Resultado<std::string> caminhoExecutavel() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::unexpected(core::deErrno(errno, "readlink", "/proc/self/exe"));
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
}

}  // namespace orvalis::platform
