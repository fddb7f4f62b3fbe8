#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include "platform/base/arquivos.hpp"

namespace orvalis::platform {

namespace {

std::unexpected<core::Erro> erroSistema(const char* operacao, std::string_view caminho) {
  return std::unexpected(core::deErrno(errno, operacao, caminho));
}

core::Resultado<void> escreverTudo(int fd, std::string_view dados, const std::string& caminho) {
  for (std::size_t feito = 0; feito < dados.size();) {
    const ssize_t n = ::write(fd, dados.data() + feito, dados.size() - feito);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return erroSistema("write", caminho);
    feito += static_cast<std::size_t>(n);
  }
  return {};
}

// A new file at `caminho`, opened with `flags` and given exactly `modo`.
// Whatever is already there, a stale file or a symbolic link planted in its
// place, is unlinked itself, never followed; O_EXCL|O_NOFOLLOW then refuse
// anything that appears in between. The unlink's failure is reported as the
// open's, as opening over it would have been ("open x: is a directory").
core::Resultado<int> criarNovo(const std::string& caminho, int flags, unsigned modo) {
  if (::unlink(caminho.c_str()) != 0 && errno != ENOENT) return erroSistema("open", caminho);
  const int fd = ::open(caminho.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(modo));
  if (fd < 0) return erroSistema("open", caminho);
  // The umask must not narrow the mode.
  if (::fchmod(fd, static_cast<mode_t>(modo)) != 0) {
    auto e = erroSistema("chmod", caminho);
    ::close(fd);
    return e;
  }
  return fd;
}

}  // namespace

std::string juntar(std::string_view base, std::string_view nome) {
  auto p = (std::filesystem::path(base) / nome).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

core::Resultado<void> criarPastas(const std::string& caminho, unsigned modo) {
  struct stat st {};
  if (::stat(caminho.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(core::deErrno(ENOTDIR, "mkdir", caminho));
  }
  const auto pai = std::filesystem::path(caminho).parent_path().string();
  if (!pai.empty() && pai != caminho) TRY(criarPastas(pai, modo));
  if (::mkdir(caminho.c_str(), static_cast<mode_t>(modo)) != 0 && errno != EEXIST) {
    return erroSistema("mkdir", caminho);
  }
  return {};
}

core::Resultado<std::string> lerArquivo(const std::string& caminho) {
  const int fd = ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return erroSistema("open", caminho);
  std::string dados;
  std::array<char, 16384> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = erroSistema("read", caminho);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    dados.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return dados;
}

core::Resultado<void> escreverSincronizado(const std::string& caminho, std::string_view dados,
                                           unsigned modo) {
  const int fd = TRY(criarNovo(caminho, O_WRONLY, modo));
  auto fechar = [fd](core::Resultado<void> r) {
    ::close(fd);
    return r;
  };
  if (auto r = escreverTudo(fd, dados, caminho); !r) return fechar(r);
  if (::fsync(fd) != 0) return fechar(erroSistema("sync", caminho));
  if (::close(fd) != 0) return erroSistema("close", caminho);
  return {};
}

core::Resultado<void> substituir(const std::string& de, const std::string& para) {
  if (::rename(de.c_str(), para.c_str()) != 0) {
    return std::unexpected(core::deErrno(errno, "rename", de + " " + para));
  }
  // The rename itself is durable only once the folder is synced.
  const auto pasta = std::filesystem::path(para).parent_path().string();
  const int fd = ::open(pasta.empty() ? "." : pasta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return {};
}

core::Resultado<void> remover(const std::string& caminho) {
  if (::unlink(caminho.c_str()) != 0) return erroSistema("remove", caminho);
  return {};
}

core::Resultado<void> consultar(const std::string& caminho) {
  struct stat st {};
  if (::lstat(caminho.c_str(), &st) != 0) return erroSistema("stat", caminho);
  return {};
}

core::Resultado<ArquivoAnexo> ArquivoAnexo::recriar(const std::string& caminho, unsigned modo) {
  return ArquivoAnexo(TRY(criarNovo(caminho, O_WRONLY | O_APPEND, modo)));
}

core::Resultado<ArquivoAnexo> ArquivoAnexo::abrir(const std::string& caminho, unsigned modo) {
  const int fd =
      ::open(caminho.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(modo));
  if (fd < 0) return erroSistema("open", caminho);
  return ArquivoAnexo(fd);
}

ArquivoAnexo::ArquivoAnexo(ArquivoAnexo&& o) noexcept : h_(o.h_) { o.h_ = -1; }

ArquivoAnexo& ArquivoAnexo::operator=(ArquivoAnexo&& o) noexcept {
  if (this != &o) {
    if (h_ >= 0) ::close(static_cast<int>(h_));
    h_ = o.h_;
    o.h_ = -1;
  }
  return *this;
}

ArquivoAnexo::~ArquivoAnexo() {
  if (h_ >= 0) ::close(static_cast<int>(h_));
}

core::Resultado<std::uint64_t> ArquivoAnexo::tamanho() const {
  struct stat st {};
  if (::fstat(static_cast<int>(h_), &st) != 0) return erroSistema("stat", "");
  return static_cast<std::uint64_t>(st.st_size);
}

core::Resultado<void> ArquivoAnexo::escrever(std::string_view dados) {
  const ssize_t n = ::write(static_cast<int>(h_), dados.data(), dados.size());
  if (n < 0) return erroSistema("write", "");
  if (static_cast<std::size_t>(n) != dados.size()) return core::falha("write: short write");
  return {};
}

core::Resultado<void> ArquivoAnexo::sincronizar() {
  if (::fsync(static_cast<int>(h_)) != 0) return erroSistema("sync", "");
  return {};
}

}  // namespace orvalis::platform
