#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processo/processo.hpp"
#include "platform/processo/processo_linux.hpp"
#include "platform/processo/programa_no_path_linux.hpp"

extern char** environ;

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

std::uint32_t IdProcessoAtual() { return static_cast<std::uint32_t>(::getpid()); }

namespace {

// Frees the spawn attributes and file actions however the start ends.
struct Preparo {
  posix_spawnattr_t atributos;
  posix_spawn_file_actions_t acoes;
  Preparo() {
    posix_spawnattr_init(&atributos);
    posix_spawn_file_actions_init(&acoes);
  }
  ~Preparo() {
    posix_spawn_file_actions_destroy(&acoes);
    posix_spawnattr_destroy(&atributos);
  }
  Preparo(const Preparo&) = delete;
  Preparo& operator=(const Preparo&) = delete;
};

bool substituida(std::string_view entrada, std::span<const VariavelDeAmbiente> extras) {
  for (const auto& v : extras) {
    if (entrada.size() > v.nome.size() && entrada.starts_with(v.nome) &&
        entrada[v.nome.size()] == '=') {
      return true;
    }
  }
  return false;
}

}  // namespace

namespace interno {

core::Resultado<pid_t> lancar(std::vector<std::string> argv, bool buscarNoPath,
                              const std::string& pasta, char* const* ambiente, int entrada,
                              int saida, int erro, bool grupoProprio) {
  Preparo p;
  // The agent blocks its termination signals in every thread; the new process
  // must start with a clean mask and default dispositions all the same.
  sigset_t vazio, todos;
  sigemptyset(&vazio);
  sigfillset(&todos);
  posix_spawnattr_setsigmask(&p.atributos, &vazio);
  posix_spawnattr_setsigdefault(&p.atributos, &todos);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (grupoProprio) {
    posix_spawnattr_setpgroup(&p.atributos, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&p.atributos, flags);
  if (!pasta.empty()) posix_spawn_file_actions_addchdir_np(&p.acoes, pasta.c_str());
  if (entrada != -1) posix_spawn_file_actions_adddup2(&p.acoes, entrada, STDIN_FILENO);
  if (saida != -1) posix_spawn_file_actions_adddup2(&p.acoes, saida, STDOUT_FILENO);
  if (erro != -1) posix_spawn_file_actions_adddup2(&p.acoes, erro, STDERR_FILENO);
  // Sockets, log and TLS files opened without O_CLOEXEC by a library stay here.
  posix_spawn_file_actions_addclosefrom_np(&p.acoes, STDERR_FILENO + 1);

  // Never posix_spawnp: it would take the program from any folder on PATH.
  std::string programa = argv[0];
  if (buscarNoPath && programa.find('/') == std::string::npos) {
    auto achado = acharNoPath(programa);
    if (!achado) return std::unexpected(core::deErrno(ENOENT, "fork/exec", argv[0]));
    programa = std::move(*achado);
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // What the program starts by name in turn (xdg-open is a script) follows the same rule.
  std::string path;
  std::vector<char*> env;
  for (char* const* e = ambiente; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("PATH=")) {
      path = "PATH=" + pathConfiavel(*e + 5);
      env.push_back(path.data());
    } else {
      env.push_back(*e);
    }
  }
  env.push_back(nullptr);
  pid_t pid = 0;
  const int r =
      posix_spawn(&pid, programa.c_str(), &p.acoes, &p.atributos, args.data(), env.data());
  if (r != 0) return std::unexpected(core::deErrno(r, "fork/exec", argv[0]));
  return pid;
}

}  // namespace interno

core::Resultado<void> iniciarProcesso(const std::string& programa, const std::string& pasta,
                                      std::span<const VariavelDeAmbiente> extras) {
  std::vector<std::string> novas;
  for (const auto& v : extras) novas.push_back(v.nome + "=" + v.valor);
  std::vector<char*> ambiente;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!substituida(*e, extras)) ambiente.push_back(*e);
  }
  for (auto& n : novas) ambiente.push_back(n.data());
  ambiente.push_back(nullptr);

  TRY(interno::lancar({programa}, false, pasta, ambiente.data()));
  return {};
}

}  // namespace orvalis::platform
