#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/winui/abertura.hpp"
#include "platform/processo/processo_linux.hpp"

extern char** environ;

namespace orvalis::platform::winui {

namespace {

// Starts `xdg-open <argumento>` without a shell and without waiting; a thread
// of its own collects the exit status so no zombie is left.
core::Resultado<void> xdgOpen(const std::string& argumento) {
  const pid_t pid = TRY(interno::lancar({"xdg-open", argumento}, true, {}, environ));
  std::thread([pid] {
    int estado = 0;
    while (::waitpid(pid, &estado, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace

core::Resultado<void> abrirURL(const std::string& url) { return xdgOpen(url); }

core::Resultado<void> abrirPasta(const std::string& pasta) { return xdgOpen(pasta); }

}  // namespace orvalis::platform::winui
