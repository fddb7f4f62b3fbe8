#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/base/arquivos.hpp"
#include "platform/rede/par_local_interno.hpp"

namespace orvalis::platform::internal {

namespace {

using boost::asio::ip::tcp;

DonoDoPar donoDe(std::uint32_t uid, std::uint32_t uidAtual) {
  return {std::to_string(uid), uid == uidAtual};
}

// A file descriptor closed on every path.
class Descritor {
 public:
  explicit Descritor(int fd) : fd_(fd) {}
  Descritor(const Descritor&) = delete;
  Descritor& operator=(const Descritor&) = delete;
  ~Descritor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// ---- Socket diagnostics over netlink --------------------------------------

// Why the netlink path gave no owner, and whether /proc may still answer.
struct FalhaNetlink {
  core::Erro erro;
  bool tentarProc;
  int numero = 0;  // the errno behind it, if any
};

// Errors that mean the facility is missing or denied here (no module, a
// sandbox, an old kernel) rather than a wrong answer. ENOENT also says "no
// such socket"; porNetlink tells the two apart.
bool indisponivel(int numero) {
  switch (numero) {
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT:
    case ESOCKTNOSUPPORT:
    case EACCES:
    case EPERM:
    case EINVAL:
    case EOPNOTSUPP:
    case ENOENT:
      return true;
    default:
      return false;
  }
}

std::unexpected<FalhaNetlink> falhaErrno(int numero, std::string_view operacao) {
  return std::unexpected(
      FalhaNetlink{core::deErrno(numero, operacao), indisponivel(numero), numero});
}

std::unexpected<FalhaNetlink> respostaInvalida(std::string_view motivo) {
  return std::unexpected(
      FalhaNetlink{core::Erro(fmt::format("resposta de diagnóstico inválida: {}", motivo)), false});
}

// What the kernel says of one socket.
struct SocketDiagnosticado {
  Ponta local, remota;  // as asked, with mapped addresses made IPv4
  std::uint32_t uid;
  std::uint32_t inode;  // 0: no process holds it
};

// The socket whose own end is `local` and whose remote end is `remota`, in
// one request for that exact pair (the kernel's `src`/`sport` are the
// socket's own end). Both ends are of one family; IPv4 also finds IPv6
// sockets using mapped addresses. When no connection matches, the kernel may
// answer with a listener on `local` instead: the caller checks the ends.
std::expected<SocketDiagnosticado, FalhaNetlink> diagnosticar(const Ponta& local,
                                                              const Ponta& remota) {
  const Descritor s(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (s.get() < 0) return falhaErrno(errno, "abrir socket de diagnóstico");

  // Distinct per call, so an answer is tied to its request even if the socket
  // were ever reused.
  static std::atomic<std::uint32_t> proximaSequencia{1};
  const std::uint32_t sequencia = proximaSequencia.fetch_add(1, std::memory_order_relaxed);

  struct {
    nlmsghdr cabecalho;
    inet_diag_req_v2 pedido;
  } mensagem{};
  static_assert(sizeof mensagem == NLMSG_LENGTH(sizeof(inet_diag_req_v2)));
  mensagem.cabecalho.nlmsg_len = sizeof mensagem;
  mensagem.cabecalho.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  mensagem.cabecalho.nlmsg_flags = NLM_F_REQUEST;  // no NLM_F_DUMP: the exact pair only
  mensagem.cabecalho.nlmsg_seq = sequencia;
  auto& r = mensagem.pedido;
  r.sdiag_family = static_cast<std::uint8_t>(local.familia);
  r.sdiag_protocol = IPPROTO_TCP;
  r.idiag_states = ~0u;
  r.id.idiag_sport = htons(local.porta);
  r.id.idiag_dport = htons(remota.porta);
  const std::size_t tamEndereco = local.familia == AF_INET ? 4 : 16;
  std::memcpy(r.id.idiag_src, local.endereco.data(), tamEndereco);
  std::memcpy(r.id.idiag_dst, remota.endereco.data(), tamEndereco);
  r.id.idiag_cookie[0] = r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = ::sendto(s.get(), &mensagem, sizeof mensagem, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return falhaErrno(errno, "enviar pedido de diagnóstico");

  // The kernel answers while handling the request, so the answer is already
  // queued: never wait. The answer is one inet_diag_msg and a few attributes.
  alignas(nlmsghdr) std::array<std::uint8_t, 8192> buf;
  sockaddr_nl remetente{};
  socklen_t tamRemetente = sizeof remetente;
  do {
    n = ::recvfrom(s.get(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC,
                   reinterpret_cast<sockaddr*>(&remetente), &tamRemetente);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return falhaErrno(errno, "receber resposta de diagnóstico");
  if (tamRemetente < sizeof remetente || remetente.nl_family != AF_NETLINK ||
      remetente.nl_pid != 0) {
    return respostaInvalida("remetente não é o kernel");
  }
  if (static_cast<std::size_t>(n) > buf.size()) return respostaInvalida("truncada");

  // Every message in the datagram is checked against the buffer before use.
  std::size_t pos = 0;
  const auto total = static_cast<std::size_t>(n);
  while (total - pos >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, buf.data() + pos, sizeof h);
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > total - pos) {
      return respostaInvalida("tamanho de mensagem");
    }
    if (h.nlmsg_seq != sequencia) return respostaInvalida("fora de sequência");
    const std::uint8_t* corpo = buf.data() + pos + NLMSG_HDRLEN;
    const std::size_t tamCorpo = h.nlmsg_len - std::min<std::size_t>(h.nlmsg_len, NLMSG_HDRLEN);

    if (h.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr e;
      if (tamCorpo < sizeof e) return respostaInvalida("erro curto");
      std::memcpy(&e, corpo, sizeof e);
      if (e.error == 0) return respostaInvalida("confirmação sem socket");
      if (e.error > 0 || e.error < -4095) return respostaInvalida("código de erro");
      return falhaErrno(-e.error, "diagnóstico de socket");
    }
    if (h.nlmsg_type == NLMSG_DONE) return std::unexpected(FalhaNetlink{naoEncontrado(), false});
    if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY) return respostaInvalida("tipo de mensagem");

    inet_diag_msg m;
    if (tamCorpo < sizeof m) return respostaInvalida("mensagem curta");
    std::memcpy(&m, corpo, sizeof m);
    // An IPv6 socket using mapped addresses answers an IPv4 lookup in its
    // own family; its ends are made IPv4 for the caller's comparison.
    if (m.idiag_family != AF_INET && m.idiag_family != AF_INET6) {
      return respostaInvalida("família");
    }
    Ponta suaLocal, suaRemota;
    suaLocal.familia = suaRemota.familia = m.idiag_family;
    const std::size_t tam = m.idiag_family == AF_INET ? 4 : 16;
    std::memcpy(suaLocal.endereco.data(), m.id.idiag_src, tam);
    std::memcpy(suaRemota.endereco.data(), m.id.idiag_dst, tam);
    suaLocal.porta = ntohs(m.id.idiag_sport);
    suaRemota.porta = ntohs(m.id.idiag_dport);
    return SocketDiagnosticado{desmapeada(suaLocal), desmapeada(suaRemota), m.idiag_uid,
                               m.idiag_inode};
  }
  return respostaInvalida("vazia");
}

// The owner of the peer's socket: its own end is our remote one.
std::expected<DonoDoPar, FalhaNetlink> porNetlink(const Ponta& doPar, const Ponta& nosso,
                                                  std::uint32_t uidAtual) {
  auto r = diagnosticar(doPar, nosso);
  if (!r) {
    // ENOENT is also the answer when TCP has no diagnostics here. Asked for
    // our own end, the kernel finds our socket or, if a reset already removed
    // it, our listener: any answer shows the facility works, so the peer's
    // socket is truly gone, and the refusal costs a second request instead
    // of reading /proc (milliseconds a peer that resets at once could make
    // us spend on every connection).
    if (r.error().numero == ENOENT && diagnosticar(nosso, doPar)) {
      return std::unexpected(FalhaNetlink{naoEncontrado(), false});
    }
    return std::unexpected(std::move(r.error()));
  }
  // A listener on the peer's address and port is not the peer.
  if (r->local != doPar || r->remota != nosso) {
    return respostaInvalida("socket diferente do pedido");
  }
  if (r->inode == 0) return std::unexpected(FalhaNetlink{semProcesso(), false});
  return donoDe(r->uid, uidAtual);
}

// ---- /proc/net/tcp{,6} ----------------------------------------------------

// Whitespace-separated fields of a line.
std::size_t campos(std::string_view linha, std::span<std::string_view> saida) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (n < saida.size()) {
    while (i < linha.size() && (linha[i] == ' ' || linha[i] == '\t')) ++i;
    if (i == linha.size()) break;
    const std::size_t inicio = i;
    while (i < linha.size() && linha[i] != ' ' && linha[i] != '\t') ++i;
    saida[n++] = linha.substr(inicio, i - inicio);
  }
  return n;
}

template <typename T>
bool numero(std::string_view s, int base, T& valor) {
  if (s.empty()) return false;
  const auto [fim, ec] = std::from_chars(s.data(), s.data() + s.size(), valor, base);
  return ec == std::errc{} && fim == s.data() + s.size();
}

bool hexadecimal(std::string_view s) {
  return s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// "0100007F:1F90" or 32 hex digits and a port. The kernel prints each 32-bit
// word of the address as a number in host order, so putting the number back
// in memory gives the address bytes on any host.
bool pontaDaTabela(std::string_view s, Ponta& p) {
  const auto doisPontos = s.find(':');
  if (doisPontos == std::string_view::npos) return false;
  const auto endereco = s.substr(0, doisPontos);
  const auto porta = s.substr(doisPontos + 1);
  if (endereco.size() != 8 && endereco.size() != 32) return false;
  if (porta.size() != 4 || !hexadecimal(endereco) || !hexadecimal(porta)) return false;
  p.familia = endereco.size() == 8 ? AF_INET : AF_INET6;
  for (std::size_t w = 0; w < endereco.size() / 8; ++w) {
    std::uint32_t palavra;
    if (!numero(endereco.substr(w * 8, 8), 16, palavra)) return false;
    std::memcpy(p.endereco.data() + w * 4, &palavra, 4);
  }
  return numero(porta, 16, p.porta);
}

core::Resultado<DonoDoPar> naTabela(std::string_view tabela, const Ponta& doPar, const Ponta& nosso,
                                    std::uint32_t uidAtual) {
  // sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...
  constexpr std::size_t kLocal = 1, kRemota = 2, kUid = 7, kInode = 9;
  while (!tabela.empty()) {
    const auto fim = tabela.find('\n');
    const auto linha = tabela.substr(0, fim);
    tabela = fim == std::string_view::npos ? std::string_view{} : tabela.substr(fim + 1);

    std::array<std::string_view, kInode + 1> f;
    if (campos(linha, f) < f.size()) continue;
    Ponta local, remota;
    if (!pontaDaTabela(f[kLocal], local) || !pontaDaTabela(f[kRemota], remota)) continue;
    if (local != doPar || remota != nosso) continue;
    std::uint32_t uid;
    std::uint64_t inode;
    if (!numero(f[kUid], 10, uid) || !numero(f[kInode], 10, inode)) continue;
    if (inode == 0) return std::unexpected(semProcesso());
    return donoDe(uid, uidAtual);
  }
  return std::unexpected(naoEncontrado());
}

// An IPv4 peer may be an IPv4 socket or an IPv6 one using mapped addresses.
// `ler(v6)` gives a table's text; each is read only when the search gets to it.
template <typename Ler>
core::Resultado<DonoDoPar> porProc(Ler&& ler, const Ponta& doPar, const Ponta& nosso,
                                   std::uint32_t uidAtual) {
  if (doPar.familia == AF_INET) {
    const std::string tabela = TRY(ler(false));
    auto r = naTabela(tabela, doPar, nosso, uidAtual);
    if (r || r.error().tipo() != core::TipoErro::NaoEncontrado) return r;
  }
  const std::string tabela6 = TRY(ler(true));
  return naTabela(tabela6, mapeada(doPar), mapeada(nosso), uidAtual);
}

}  // namespace

core::Resultado<DonoDoPar> donoNoSistema(const tcp::endpoint& local, const tcp::endpoint& remoto) {
  const auto [nosso, doPar] = TRY(pontas(local, remoto));
  const std::uint32_t uidAtual = ::geteuid();
  auto r = porNetlink(doPar, nosso, uidAtual);
  if (r) return *r;
  if (!r.error().tentarProc) return std::unexpected(std::move(r.error().erro));
  const auto ler = [](bool v6) { return lerArquivo(v6 ? "/proc/net/tcp6" : "/proc/net/tcp"); };
  auto p = porProc(ler, doPar, nosso, uidAtual);
  if (p) return p;
  return std::unexpected(
      core::envolver(fmt::format("{}; em /proc/net", r.error().erro.mensagem()), p.error()));
}

core::Resultado<DonoDoPar> donoPeloDiagnostico(const tcp::endpoint& local,
                                               const tcp::endpoint& remoto, unsigned uidAtual) {
  const auto [nosso, doPar] = TRY(pontas(local, remoto));
  auto r = porNetlink(doPar, nosso, uidAtual);
  if (!r) return std::unexpected(std::move(r.error().erro));
  return *r;
}

core::Resultado<DonoDoPar> donoPelasTabelasProc(std::string_view tabelaTcp,
                                                std::string_view tabelaTcp6,
                                                const tcp::endpoint& local,
                                                const tcp::endpoint& remoto, unsigned uidAtual) {
  const auto [nosso, doPar] = TRY(pontas(local, remoto));
  const auto ler = [&](bool v6) -> core::Resultado<std::string> {
    return std::string(v6 ? tabelaTcp6 : tabelaTcp);
  };
  return porProc(ler, doPar, nosso, uidAtual);
}

}  // namespace orvalis::platform::internal
