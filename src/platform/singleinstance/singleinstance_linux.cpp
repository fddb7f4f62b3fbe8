#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/singleinstance/singleinstance.hpp"

namespace orvalis::platform::singleinstance {

namespace {

// The session's own folder; the system's temporary folder, shared by every
// user, only when the session has none.
std::string caminhoDaGuarda(std::string_view nome) {
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r != nullptr && r[0] == '/') {
    return std::string(r) + "/" + std::string(nome);
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pasta = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  return pasta + "/" + std::string(nome) + "-" + std::to_string(::getuid());
}

class Sistema final : public Api {
 public:
  core::Resultado<Guarda> TomarGuarda(std::string_view nome) override;
  bool EsperarFimDoProcesso(std::uint32_t id, std::chrono::milliseconds limite) override;
};

}  // namespace

core::Resultado<Guarda> Sistema::TomarGuarda(std::string_view nome) {
  const std::string caminho = caminhoDaGuarda(nome);
  // O_NOFOLLOW: in a shared folder another user could plant a link to one of
  // ours; O_CLOEXEC: a started process (the self-update's) must not inherit it.
  const int fd =
      ::open(caminho.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return std::unexpected(core::deErrno(errno, "open", caminho));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(core::deErrno(e, "fstat", caminho));
  }
  // A second link would be a name another user gave to one of ours (in a
  // shared folder): locking it would let them hold the guard for us.
  if (st.st_nlink != 1) {
    ::close(fd);
    return core::falha("guarda de instância única {} tem outro nome no sistema de arquivos",
                       caminho);
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd);
    return core::falha("guarda de instância única {} pertence a outro usuário (id {})", caminho,
                       st.st_uid);
  }
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Guarda::Tomada;  // fd kept for life
    const int e = errno;
    if (e == EINTR) continue;
    ::close(fd);
    if (e == EWOULDBLOCK) return Guarda::OutraInstancia;
    return std::unexpected(core::deErrno(e, "flock", caminho));
  }
}

bool Sistema::EsperarFimDoProcesso(std::uint32_t id, std::chrono::milliseconds limite) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(id), 0));
  if (fd < 0) return errno == ESRCH;
  const auto fim = std::chrono::steady_clock::now() + limite;
  bool terminou = false;
  for (;;) {
    const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
        fim - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(resta.count(), 0)));
    if (r < 0 && errno == EINTR) continue;
    terminou = r > 0;
    break;
  }
  ::close(fd);
  return terminou;
}

Api& DoSistema() {
  static Sistema sistema;
  return sistema;
}

}  // namespace orvalis::platform::singleinstance
