#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/abertura.hpp"

extern char** environ;

namespace orvalis::platform {

namespace {

// Starts `xdg-open <argumento>` without a shell and without waiting; a thread
// of its own collects the exit status so no zombie is left.
core::Resultado<void> xdgOpen(const std::string& argumento) {
  posix_spawnattr_t atributos;
  posix_spawn_file_actions_t acoes;
  posix_spawnattr_init(&atributos);
  posix_spawn_file_actions_init(&acoes);
  sigset_t vazio, todos;
  sigemptyset(&vazio);
  sigfillset(&todos);
  posix_spawnattr_setsigmask(&atributos, &vazio);
  posix_spawnattr_setsigdefault(&atributos, &todos);
  posix_spawnattr_setflags(&atributos, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The agent's sockets and files stay with the agent.
  posix_spawn_file_actions_addclosefrom_np(&acoes, STDERR_FILENO + 1);

  std::string programa = "xdg-open";
  std::string arg = argumento;
  char* argv[] = {programa.data(), arg.data(), nullptr};
  pid_t pid = 0;
  const int r = posix_spawnp(&pid, programa.c_str(), &acoes, &atributos, argv, environ);
  posix_spawn_file_actions_destroy(&acoes);
  posix_spawnattr_destroy(&atributos);
  if (r != 0) return std::unexpected(core::deErrno(r, "fork/exec", programa));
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

}  // namespace orvalis::platform
