// A bare pinentry client for building and testing the token store until the
// real one lands; no timeouts, no option handling.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/pinentry.hpp"
#include "platform/processo_linux.hpp"

extern char** environ;

namespace orvalis::platform::pin {

Pin::Pin(std::size_t capacidade)
    : dados_(static_cast<std::uint8_t*>(std::calloc(capacidade, 1))), capacidade_(capacidade) {
  if (dados_ != nullptr) (void)mlock(dados_, capacidade_);
}
Pin::Pin(Pin&& o) noexcept : dados_(o.dados_), tamanho_(o.tamanho_), capacidade_(o.capacidade_) {
  o.dados_ = nullptr;
  o.tamanho_ = o.capacidade_ = 0;
}
Pin& Pin::operator=(Pin&& o) noexcept {
  if (this != &o) {
    apagar();
    dados_ = o.dados_;
    tamanho_ = o.tamanho_;
    capacidade_ = o.capacidade_;
    o.dados_ = nullptr;
    o.tamanho_ = o.capacidade_ = 0;
  }
  return *this;
}
Pin::~Pin() { apagar(); }
bool Pin::acrescentar(std::uint8_t b) {
  if (tamanho_ >= capacidade_) return false;
  dados_[tamanho_++] = b;
  return true;
}
void Pin::apagar() {
  if (dados_ == nullptr) return;
  explicit_bzero(dados_, capacidade_);
  (void)munlock(dados_, capacidade_);
  std::free(dados_);
  dados_ = nullptr;
  tamanho_ = capacidade_ = 0;
}

namespace {

core::Erro erro(Falha f, std::string texto) {
  return core::Erro(std::move(texto), core::TipoErro::Geral, static_cast<int>(f));
}

std::string escapar(std::string_view s) {
  std::string r;
  for (char c : s) {
    if (c == '%' || c == '\n' || c == '\r') {
      r += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      r += c;
    }
  }
  return r;
}

bool lerByte(int fd, std::uint8_t& b) {
  for (;;) {
    const ssize_t n = ::read(fd, &b, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// One reply line, except that the data of a "D " line goes into `pin`.
bool lerLinha(int fd, std::string& linha, Pin* pin) {
  linha.clear();
  std::uint8_t b;
  while (lerByte(fd, b) && b != '\n') {
    if (pin != nullptr && linha == "D ") {
      if (b == '%') {
        std::uint8_t h[2];
        if (!lerByte(fd, h[0]) || !lerByte(fd, h[1])) return false;
        const char hex[3] = {static_cast<char>(h[0]), static_cast<char>(h[1]), 0};
        b = static_cast<std::uint8_t>(std::strtoul(hex, nullptr, 16));
      }
      if (!pin->acrescentar(b)) return false;
      continue;
    }
    linha.push_back(static_cast<char>(b));
  }
  return true;
}

bool escrever(int fd, const std::string& s) {
  return ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

}  // namespace

core::Resultado<Pin> Pedir(const Pedido& pedido) {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  if ((x == nullptr || *x == '\0') && (w == nullptr || *w == '\0')) {
    return std::unexpected(erro(Falha::SemTela, "não há tela para pedir o PIN"));
  }
  int paraFilho[2], doFilho[2];
  if (pipe2(paraFilho, O_CLOEXEC) != 0) return std::unexpected(core::deErrno(errno, "pipe"));
  if (pipe2(doFilho, O_CLOEXEC) != 0) {
    close(paraFilho[0]);
    close(paraFilho[1]);
    return std::unexpected(core::deErrno(errno, "pipe"));
  }
  auto pid = interno::lancar({"pinentry"}, true, {}, environ, paraFilho[0], doFilho[1]);
  close(paraFilho[0]);
  close(doFilho[1]);
  const int out = paraFilho[1], in = doFilho[0];
  if (!pid) {
    close(out);
    close(in);
    return std::unexpected(erro(Falha::SemPrograma, "programa pinentry não encontrado"));
  }
  Pin pin(256);
  std::string linha;
  bool ok = lerLinha(in, linha, nullptr) && linha.starts_with("OK");
  std::vector<std::string> comandos = {"SETTITLE Assinador Orvalis",
                                       "SETDESC " + escapar(pedido.descricao), "SETPROMPT PIN:"};
  if (!pedido.erro.empty()) comandos.push_back("SETERROR " + escapar(pedido.erro));
  for (const auto& c : comandos) {
    ok = ok && escrever(out, c + "\n") && lerLinha(in, linha, nullptr) && linha.starts_with("OK");
  }
  bool cancelado = false;
  if (ok && escrever(out, "GETPIN\n")) {
    for (;;) {
      if (!lerLinha(in, linha, &pin)) {
        ok = false;
        break;
      }
      if (linha.starts_with("OK")) break;
      if (linha.starts_with("ERR")) {
        cancelado = true;
        break;
      }
    }
  } else {
    ok = false;
  }
  (void)escrever(out, "BYE\n");
  close(out);
  close(in);
  int st = 0;
  (void)waitpid(*pid, &st, 0);
  if (cancelado) return std::unexpected(erro(Falha::Cancelado, "pedido de PIN cancelado"));
  if (!ok) return std::unexpected(erro(Falha::Protocolo, "o programa pinentry falhou"));
  return pin;
}

}  // namespace orvalis::platform::pin
