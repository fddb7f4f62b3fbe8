// The PIN prompt through the desktop's pinentry, over the Assuan protocol:
// one line per command, each answered by "OK" or "ERR <code> <text>", with
// the PIN coming back in "D" lines before GETPIN's "OK".
#include "platform/certstore/pkcs11/pinentry.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "platform/processo/processo_linux.hpp"
#include "platform/processo/programa_no_path_linux.hpp"

extern char** environ;

namespace orvalis::platform::pin {

namespace {

constexpr std::size_t kCapacidadePin = 256;
// Assuan's longest line, its LF included.
constexpr std::size_t kMaxLinha = 1000;
// Room for the longest line the protocol allows and what follows it.
constexpr std::size_t kTamanhoLeitura = 4096;
// How long a program that was told to leave (BYE, or its input closed) may
// take before it is killed.
constexpr int kEsperaSaidaMs = 2000;
// Assuan error codes carry their source in the high bits; these are
// libgpg-error's codes for a prompt the user dismissed.
constexpr unsigned long kCancelado = 99;
constexpr unsigned long kTotalmenteCancelado = 198;

std::size_t tamanhoMapeado(std::size_t n) {
  const auto pagina = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (n + pagina - 1) / pagina * pagina;
}

// Pages of their own: mlock is not counted per caller, so unlocking memory
// shared with another locked block would unlock that one too.
std::uint8_t* reservarTravada(std::size_t n) {
  const std::size_t tamanho = tamanhoMapeado(n);
  void* p = ::mmap(nullptr, tamanho, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Past RLIMIT_MEMLOCK the pages may reach swap; they are still wiped when
  // released, which is the part that does not depend on the limit. By number,
  // as munlock below: AddressSanitizer's runtime turns the library calls into
  // no-ops, and that is how the tests run.
  (void)::syscall(SYS_mlock, p, tamanho);
  (void)::madvise(p, tamanho, MADV_DONTDUMP);
  (void)::madvise(p, tamanho, MADV_WIPEONFORK);
  return static_cast<std::uint8_t*>(p);
}

void devolverTravada(std::uint8_t* p, std::size_t n) {
  if (p == nullptr) return;
  const std::size_t tamanho = tamanhoMapeado(n);
  OPENSSL_cleanse(p, tamanho);
  (void)::syscall(SYS_munlock, p, tamanho);
  ::munmap(p, tamanho);
}

// The reading area pedir gives the exchange.
class AreaTravada {
 public:
  explicit AreaTravada(std::size_t n) : dados_(reservarTravada(n)), tamanho_(dados_ ? n : 0) {}
  ~AreaTravada() { devolverTravada(dados_, tamanho_); }
  AreaTravada(const AreaTravada&) = delete;
  AreaTravada& operator=(const AreaTravada&) = delete;
  std::span<std::uint8_t> area() { return {dados_, tamanho_}; }

 private:
  std::uint8_t* dados_;
  std::size_t tamanho_;
};

core::Erro erroDe(Falha f, std::string mensagem) {
  return core::Erro(std::move(mensagem), core::TipoErro::Geral, static_cast<int>(f));
}

template <typename... A>
std::unexpected<core::Erro> falhaDe(Falha f, fmt::format_string<A...> formato, A&&... args) {
  return std::unexpected(erroDe(f, fmt::format(formato, std::forward<A>(args)...)));
}

template <typename... A>
std::unexpected<core::Erro> foraDoProtocolo(fmt::format_string<A...> formato, A&&... args) {
  return std::unexpected(erroDe(
      Falha::Protocolo,
      "pinentry respondeu fora do protocolo: " + fmt::format(formato, std::forward<A>(args)...)));
}

bool definida(const char* nome) {
  const char* v = std::getenv(nome);
  return v != nullptr && *v != '\0';
}

// Bytes of one UTF-8 sequence from its lead byte; a stray byte counts alone.
std::size_t sequencia(unsigned char b) {
  if (b >= 0xF0 && b < 0xF8) return 4;
  if (b >= 0xE0) return b < 0xF0 ? 3 : 1;
  if (b >= 0xC0) return 2;
  return 1;
}

// "<verbo> <texto>" with Assuan's escapes for '%' and control characters,
// cut between characters when it would pass the line limit.
std::string comando(std::string_view verbo, std::string_view texto) {
  std::string linha(verbo);
  linha += ' ';
  for (std::size_t i = 0; i < texto.size();) {
    const std::size_t n =
        std::min(sequencia(static_cast<unsigned char>(texto[i])), texto.size() - i);
    std::string caractere;
    for (std::size_t j = i; j < i + n; ++j) {
      const auto c = static_cast<unsigned char>(texto[j]);
      if (c == '%' || c < 0x20 || c == 0x7F) {
        caractere += fmt::format("%{:02X}", c);
      } else {
        caractere += static_cast<char>(c);
      }
    }
    if (linha.size() + caractere.size() + 1 > kMaxLinha) break;
    linha += caractere;
    i += n;
  }
  return linha;
}

int valorHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One "D" line's data, unescaped straight into the PIN.
core::Resultado<void> decodificar(std::string_view dados, Pin& pin) {
  for (std::size_t i = 0; i < dados.size(); ++i) {
    auto b = static_cast<std::uint8_t>(dados[i]);
    if (b == '%') {
      const int alto = i + 2 < dados.size() ? valorHex(dados[i + 1]) : -1;
      const int baixo = alto >= 0 ? valorHex(dados[i + 2]) : -1;
      if (baixo < 0) return foraDoProtocolo("escape inválido nos dados do PIN");
      b = static_cast<std::uint8_t>(alto * 16 + baixo);
      i += 2;
    }
    if (!pin.acrescentar(b)) {
      return falhaDe(Falha::Protocolo, "PIN mais longo que {} bytes", kCapacidadePin);
    }
  }
  return {};
}

// The text of an ERR line, printable and short: it goes into messages.
std::string textoLimpo(std::string_view texto) {
  std::string r;
  for (const char c : texto.substr(0, 200)) {
    r += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
  }
  return r;
}

class Programa;

core::Erro erroInterrompido() {
  return erroDe(Falha::Cancelado, "pedido de PIN interrompido: o agente está encerrando");
}

// The programs running now, for interromper, and whether it was called.
std::mutex abertosMu;
std::set<Programa*> abertos;  // guarded by abertosMu
bool parando = false;         // guarded by abertosMu; set by interromper

// The started program: its socket and its process, which the destructor
// reaps however the exchange ended.
class Programa {
 public:
  Programa() = default;
  Programa(const Programa&) = delete;
  Programa& operator=(const Programa&) = delete;

  ~Programa() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ <= 0) return;
    {
      // Out of the set before it is reaped: interromper signals only
      // unreaped children, whose pids nobody else can have.
      std::lock_guard t(abertosMu);
      abertos.erase(this);
    }
    // Its input is closed now, so a pinentry leaves by itself; one that does
    // not is killed. The pid is this process's unreaped child: no other
    // process can have it meanwhile.
    // By number: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    bool saiu = false;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      int r;
      while ((r = ::poll(&p, 1, kEsperaSaidaMs)) < 0 && errno == EINTR) {
      }
      saiu = r > 0;
      ::close(pidfd);
    }
    // Its whole group: a pinentry that is a script may have started the real one.
    if (!saiu) ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  // Starts `caminho` with this process's environment, a socket as its
  // standard input and output, and its standard error discarded.
  core::Resultado<void> iniciar(const std::string& caminho) {
    int par[2];
    // A socket rather than pipes: writes to a program that has gone can
    // then say so (MSG_NOSIGNAL) instead of raising SIGPIPE in the agent.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, par) != 0) {
      return std::unexpected(
          erroDe(Falha::Protocolo, core::deErrno(errno, "socketpair").mensagem()));
    }
    fd_ = par[0];
    const int nulo = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Started and listed in one step, so interromper either finds it or
    // keeps it from starting.
    std::unique_lock t(abertosMu);
    core::Resultado<pid_t> pid = std::unexpected(erroInterrompido());
    if (!parando) {
      pid = interno::lancar({caminho}, false, {}, environ, par[1], par[1], nulo, true);
      if (!pid) {
        pid = std::unexpected(erroDe(
            Falha::Protocolo, fmt::format("iniciar o pinentry: {}", pid.error().mensagem())));
      }
    }
    ::close(par[1]);
    if (nulo >= 0) ::close(nulo);
    if (!pid) return std::unexpected(pid.error());
    pid_ = *pid;
    abertos.insert(this);
    return {};
  }

  int fd() const { return fd_; }
  bool interrompido() const { return interrompido_.load(); }

  // Needs abertosMu. Ending its socket wakes the exchange even when the
  // program lingers (or only its script leader got the signal).
  void interromper() {
    interrompido_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::kill(-pid_, SIGTERM);
  }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
  std::atomic<bool> interrompido_ = false;
};

// Lines in and out of the program's socket. Lines are read into the caller's
// area and handed out as views of it, so nothing the program says is copied.
class Canal {
 public:
  Canal(int fd, std::span<std::uint8_t> area) : fd_(fd), area_(area) {}

  core::Resultado<void> enviar(std::string_view linha) {
    std::string l(linha);
    l += '\n';
    for (std::size_t feito = 0; feito < l.size();) {
      const ssize_t n = ::send(fd_, l.data() + feito, l.size() - feito, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return perdido(errno);
      feito += static_cast<std::size_t>(n);
    }
    return {};
  }

  // The next line, its LF removed; valid until the next call.
  core::Resultado<std::string_view> linha() {
    for (;;) {
      const auto* inicio = area_.data() + inicio_;
      if (const void* lf = std::memchr(inicio, '\n', fim_ - inicio_)) {
        const auto n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - inicio);
        if (n + 1 > kMaxLinha) return longa();
        inicio_ += n + 1;
        return std::string_view(reinterpret_cast<const char*>(inicio), n);
      }
      if (fim_ - inicio_ >= std::min(area_.size(), kMaxLinha)) return longa();
      if (inicio_ > 0) {
        std::memmove(area_.data(), inicio, fim_ - inicio_);
        fim_ -= inicio_;
        inicio_ = 0;
      }
      const ssize_t n = ::recv(fd_, area_.data() + fim_, area_.size() - fim_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return perdido(errno);
      if (n == 0) return falhaDe(Falha::Protocolo, "pinentry terminou sem responder");
      fim_ += static_cast<std::size_t>(n);
    }
  }

 private:
  static std::unexpected<core::Erro> longa() {
    return foraDoProtocolo("linha mais longa que {} bytes", kMaxLinha);
  }

  static std::unexpected<core::Erro> perdido(int numero) {
    if (numero == EPIPE || numero == ECONNRESET) {
      return falhaDe(Falha::Protocolo, "pinentry terminou sem responder");
    }
    return std::unexpected(
        erroDe(Falha::Protocolo, core::deErrno(numero, "conversa com o pinentry").mensagem()));
  }

  int fd_;
  std::span<std::uint8_t> area_;
  std::size_t inicio_ = 0;
  std::size_t fim_ = 0;
};

// "ERR <code> <text>" as the failure it stands for.
std::unexpected<core::Erro> recusa(std::string_view pedido, std::string_view resto) {
  unsigned long codigo = 0;
  const auto [fim, ec] = std::from_chars(resto.data(), resto.data() + resto.size(), codigo);
  if (ec != std::errc{}) return foraDoProtocolo("ERR sem código após {}", pedido);
  const std::string_view texto(fim, resto.data() + resto.size() - fim);
  if ((codigo & 0xFFFF) == kCancelado || (codigo & 0xFFFF) == kTotalmenteCancelado) {
    return falhaDe(Falha::Cancelado, "pedido de PIN cancelado pelo usuário");
  }
  return falhaDe(Falha::Protocolo, "pinentry falhou após {}: erro {}{}", pedido, codigo,
                 textoLimpo(texto));
}

// Reads the answer to `pedido` up to its OK. "D" lines are accepted only
// where `dados` is given; comments and status lines are skipped, and a
// question back (INQUIRE) gets an empty answer.
core::Resultado<void> resposta(Canal& canal, std::string_view pedido, Pin* dados) {
  for (;;) {
    const std::string_view l = TRY(canal.linha());
    if (l == "OK" || l.starts_with("OK ")) return {};
    if (l.starts_with('#') || l == "S" || l.starts_with("S ")) continue;
    if (l.starts_with("D ") && dados != nullptr) {
      TRY(decodificar(l.substr(2), *dados));
      continue;
    }
    if (l == "INQUIRE" || l.starts_with("INQUIRE ")) {
      TRY(canal.enviar("END"));
      continue;
    }
    if (l.starts_with("ERR ")) return recusa(pedido, l.substr(4));
    // The line itself stays out of the message: after GETPIN it may be the PIN.
    return foraDoProtocolo("linha inesperada após {}", pedido);
  }
}

core::Resultado<void> comandar(Canal& canal, const std::string& linha) {
  TRY(canal.enviar(linha));
  return resposta(canal, std::string_view(linha).substr(0, linha.find(' ')), nullptr);
}

// Wipes the reading area when it goes out of scope.
struct ApagarAoSair {
  std::span<std::uint8_t> area;
  ~ApagarAoSair() { OPENSSL_cleanse(area.data(), area.size()); }
};

// The exchange with a started program: the prompt's texts, then the PIN.
core::Resultado<Pin> conversar(int fd, std::span<std::uint8_t> leitura, const Pedido& pedido,
                               Pin pin) {
  Canal canal(fd, leitura);
  TRY(resposta(canal, "o início", nullptr));
  TRY(comandar(canal, comando("SETTITLE", "Assinador Orvalis")));
  TRY(comandar(canal, comando("SETDESC", pedido.descricao)));
  TRY(comandar(canal, comando("SETPROMPT", "PIN:")));
  TRY(comandar(canal, comando("SETCANCEL", "_Cancelar")));
  if (!pedido.erro.empty()) TRY(comandar(canal, comando("SETERROR", pedido.erro)));
  TRY(canal.enviar("GETPIN"));
  TRY(resposta(canal, "GETPIN", &pin));
  // The PIN is in; how the goodbye goes changes nothing.
  if (canal.enviar("BYE")) (void)resposta(canal, "BYE", nullptr);
  return pin;
}

}  // namespace

Pin::Pin(std::size_t capacidade) {
  if (capacidade == 0) return;
  dados_ = reservarTravada(capacidade);
  if (dados_ != nullptr) capacidade_ = capacidade;
}

Pin::Pin(Pin&& outro) noexcept
    : dados_(std::exchange(outro.dados_, nullptr)),
      tamanho_(std::exchange(outro.tamanho_, 0)),
      capacidade_(std::exchange(outro.capacidade_, 0)) {}

Pin& Pin::operator=(Pin&& outro) noexcept {
  if (this != &outro) {
    apagar();
    dados_ = std::exchange(outro.dados_, nullptr);
    tamanho_ = std::exchange(outro.tamanho_, 0);
    capacidade_ = std::exchange(outro.capacidade_, 0);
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
  devolverTravada(dados_, capacidade_);
  dados_ = nullptr;
  tamanho_ = 0;
  capacidade_ = 0;
}

core::Resultado<Pin> internal::pedirLendoEm(const Pedido& pedido, std::span<std::uint8_t> leitura) {
  // Declared first, so it runs last on every way out.
  const ApagarAoSair apagar{leitura};

  // Without a display a pinentry would fall back to a terminal the agent has not got.
  if (!definida("DISPLAY") && !definida("WAYLAND_DISPLAY")) {
    return falhaDe(Falha::SemTela, "sem tela para pedir o PIN (DISPLAY e WAYLAND_DISPLAY vazios)");
  }
  // Another user's program here would read the PIN typed into it.
  const auto caminho = interno::acharNoPath("pinentry");
  if (!caminho) {
    return falhaDe(Falha::SemPrograma,
                   "programa pinentry não encontrado no PATH (instale o pacote pinentry-gnome3 "
                   "ou pinentry-gtk2)");
  }
  Pin pin(kCapacidadePin);
  if (pin.capacidade() == 0) return falhaDe(Falha::Protocolo, "sem memória para o PIN");

  Programa programa;
  TRY(programa.iniciar(*caminho));
  auto r = conversar(programa.fd(), leitura, pedido, std::move(pin));
  if (!r && programa.interrompido()) return std::unexpected(erroInterrompido());
  return r;
}

core::Resultado<Pin> internal::conversarPor(int fd, const Pedido& pedido,
                                            std::span<std::uint8_t> leitura) {
  const ApagarAoSair apagar{leitura};
  Pin pin(kCapacidadePin);
  if (pin.capacidade() == 0) return falhaDe(Falha::Protocolo, "sem memória para o PIN");
  return conversar(fd, leitura, pedido, std::move(pin));
}

void interromper() {
  std::lock_guard t(abertosMu);
  parando = true;
  for (Programa* p : abertos) p->interromper();
}

void internal::retomar() {
  std::lock_guard t(abertosMu);
  parando = false;
}

core::Resultado<Pin> pedir(const Pedido& pedido) {
  AreaTravada leitura(kTamanhoLeitura);
  if (leitura.area().empty()) return falhaDe(Falha::Protocolo, "sem memória para o PIN");
  return internal::pedirLendoEm(pedido, leitura.area());
}

}  // namespace orvalis::platform::pin
