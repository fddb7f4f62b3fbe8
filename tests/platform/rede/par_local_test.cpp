#include "platform/rede/par_local.hpp"

#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/ip/v6_only.hpp>

#include "fakes/par_local_falso.hpp"
#include "platform/base/arquivos.hpp"

namespace orvalis::platform {
namespace {

namespace ip = boost::asio::ip;
using ip::tcp;
using ::testing::HasSubstr;
using ::testing::Not;

tcp::endpoint ponta(const char* endereco, unsigned short porta) {
  return {ip::make_address(endereco), porta};
}

// How the connection is made: where the listener listens and what address
// the client dials.
struct Familia {
  const char* nome;
  const char* escuta;
  bool somenteV6;
  const char* destino;
};

void PrintTo(const Familia& f, std::ostream* os) { *os << f.nome; }

const Familia kFamilias[] = {
    {"ipv4", "127.0.0.1", false, "127.0.0.1"},
    {"ipv6", "::1", true, "::1"},
    // A dual-stack listener sees the IPv4 client as ::ffff:127.0.0.1.
    {"ipv4_em_escuta_dupla", "::", false, "127.0.0.1"},
    // An IPv6 client socket dialling the mapped address of an IPv4 listener.
    {"cliente_ipv6_mapeado", "127.0.0.1", false, "::ffff:127.0.0.1"},
};

// A listener and the address a client dials to reach it; the test skips when
// the family is unavailable here.
class ParLocalTest : public ::testing::TestWithParam<Familia> {
 protected:
  void SetUp() override {
    const auto& f = GetParam();
    boost::system::error_code ec;
    const tcp::endpoint escuta(ip::make_address(f.escuta), 0);
    escuta_.open(escuta.protocol(), ec);
    if (!ec && escuta.address().is_v6()) escuta_.set_option(ip::v6_only(f.somenteV6), ec);
    if (!ec) escuta_.bind(escuta, ec);
    if (!ec) escuta_.listen(8, ec);
    if (ec) GTEST_SKIP() << f.escuta << " indisponível: " << ec.message();
    destino_ = tcp::endpoint(ip::make_address(f.destino), escuta_.local_endpoint().port());
    cliente_.open(destino_.protocol(), ec);
    if (ec) GTEST_SKIP() << "cliente " << f.destino << " indisponível: " << ec.message();
  }

  // The client in this process, connected and accepted.
  void conectar() {
    cliente_.connect(destino_);
    escuta_.accept(aceito_);
  }

  // Waits for a connection, at most 10 s.
  bool aceitar() {
    pollfd p{escuta_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) return false;
    escuta_.accept(aceito_);
    return true;
  }

  // The accepted socket's peer as the public call, socket diagnostics alone
  // and the /proc fallback alone (over the kernel's tables as they are now)
  // each see it.
  struct Consulta {
    const char* caminho;
    core::Resultado<DonoDoPar> dono;
  };
  std::vector<Consulta> consultar() {
    const auto local = aceito_.local_endpoint(), remoto = aceito_.remote_endpoint();
    std::vector<Consulta> c;
    c.push_back({"DonoDoParLocal", DonoDoParLocal(local, remoto)});
    c.push_back({"diagnostico", internal::donoPeloDiagnostico(local, remoto, ::geteuid())});
    c.push_back({"proc", internal::donoPelasTabelasProc(lerArquivo("/proc/net/tcp").value(),
                                                        lerArquivo("/proc/net/tcp6").value(), local,
                                                        remoto, ::geteuid())});
    return c;
  }

  boost::asio::io_context io_;
  tcp::acceptor escuta_{io_};
  tcp::socket cliente_{io_};
  tcp::socket aceito_{io_};
  tcp::endpoint destino_;
};

TEST_P(ParLocalTest, ClienteDoMesmoProcessoEhDoMesmoUsuario) {
  conectar();
  const std::string eu = std::to_string(::geteuid());

  for (const auto& [caminho, r] : consultar()) {
    SCOPED_TRACE(caminho);
    ASSERT_TRUE(r) << r.error().mensagem();
    EXPECT_EQ(r->id, eu);
    EXPECT_TRUE(r->mesmoUsuario);
  }
}

// A child process that becomes uid/gid 65534, connects, and holds the
// connection until the accepted end closes. Killed and reaped on the way out.
class ClienteDeOutroUsuario {
 public:
  static constexpr uid_t kUid = 65534;

  explicit ClienteDeOutroUsuario(const tcp::endpoint& destino) {
    // Everything the child needs is ready before fork: it only makes system calls.
    const auto* endereco = destino.data();
    const socklen_t tam = static_cast<socklen_t>(destino.size());
    const int familia = destino.address().is_v4() ? AF_INET : AF_INET6;
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUid) != 0 || ::setuid(kUid) != 0) ::_exit(10);
    const int s = ::socket(familia, SOCK_STREAM, 0);
    if (s < 0 || ::connect(s, endereco, tam) != 0) ::_exit(11);
    char c;
    while (::read(s, &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ClienteDeOutroUsuario(const ClienteDeOutroUsuario&) = delete;
  ClienteDeOutroUsuario& operator=(const ClienteDeOutroUsuario&) = delete;
  ~ClienteDeOutroUsuario() {
    if (pid_ <= 0) return;
    if (!terminou_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool iniciou() const { return pid_ > 0; }

  // The child's exit status once the connection is closed.
  int esperar() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    terminou_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool terminou_ = false;
};

TEST_P(ParLocalTest, ClienteDeOutroUsuarioEhIdentificado) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing to another user needs root";
  ClienteDeOutroUsuario filho(destino_);
  ASSERT_TRUE(filho.iniciou());
  ASSERT_TRUE(aceitar()) << "the child never connected";

  for (const auto& [caminho, r] : consultar()) {
    SCOPED_TRACE(caminho);
    ASSERT_TRUE(r) << r.error().mensagem();
    EXPECT_EQ(r->id, "65534");
    EXPECT_FALSE(r->mesmoUsuario);
  }

  aceito_.close();
  EXPECT_EQ(filho.esperar(), 0);
}

// A peer that closed its socket before the lookup: the kernel keeps the
// connection (orphaned, then time-wait) and reports uid 0 for some of those
// states, which would pass for root's own client. Refused instead.
TEST_P(ParLocalTest, ParQueFechouEhRecusado) {
  conectar();
  cliente_.close();
  for (const auto& [caminho, r] : consultar()) {
    SCOPED_TRACE(caminho);
    ASSERT_FALSE(r) << "dono " << r->id;
    // Either way the client has gone, which the server closes without a word.
    EXPECT_EQ(r.error().tipo(), core::TipoErro::NaoEncontrado) << r.error().mensagem();
  }
}

// A peer that reset the connection: its socket is gone, and so is ours from
// the kernel's tables. Refused from socket diagnostics alone (a /proc read
// costs milliseconds, and a peer can reset every connection it opens).
TEST_P(ParLocalTest, ParQueResetouEhRecusado) {
  conectar();
  // Taken now: once reset, the socket has no remote end to report.
  const auto local = aceito_.local_endpoint(), remoto = aceito_.remote_endpoint();
  cliente_.set_option(boost::asio::socket_base::linger(true, 0));
  cliente_.close();
  const auto r = DonoDoParLocal(local, remoto);
  ASSERT_FALSE(r) << "dono " << r->id;
  EXPECT_EQ(r.error().tipo(), core::TipoErro::NaoEncontrado) << r.error().mensagem();
  EXPECT_THAT(r.error().mensagem(), Not(HasSubstr("/proc")));
}

// Where netlink sockets are denied (a sandbox, a seccomp filter), the answer
// comes from /proc. A child process denies itself socket(AF_NETLINK, …) and
// reports by its exit status.
TEST_P(ParLocalTest, SemDiagnosticoRecorreAoProc) {
#ifndef __x86_64__
  GTEST_SKIP() << "the filter is written for x86-64's system calls";
#endif
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sock_filter regras[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog programa{static_cast<unsigned short>(std::size(regras)), regras};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &programa) != 0) {
      ::_exit(10);
    }
    boost::system::error_code ec;
    cliente_.connect(destino_, ec);
    if (ec) ::_exit(11);
    escuta_.accept(aceito_, ec);
    if (ec) ::_exit(12);
    const auto local = aceito_.local_endpoint(), remoto = aceito_.remote_endpoint();
    if (internal::donoPeloDiagnostico(local, remoto, ::geteuid())) ::_exit(13);
    const auto r = DonoDoParLocal(local, remoto);
    if (!r) ::_exit(14);
    if (r->id != std::to_string(::geteuid()) || !r->mesmoUsuario) ::_exit(15);
    ::_exit(0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0)
      << "10 seccomp, 11-12 connection, 13 netlink not denied, 14 lookup failed, 15 wrong owner";
}

INSTANTIATE_TEST_SUITE_P(Familias, ParLocalTest, ::testing::ValuesIn(kFamilias),
                         [](const auto& i) { return std::string(i.param.nome); });

// Pairs that are no connection: a port nothing uses, and, in the peer's
// place, a listener the kernel's lookup falls back to (its owner is not the
// peer's; here it is this user, so taking it would pass).
TEST(ParLocal, ParSemConexaoEhErro) {
  boost::asio::io_context io;
  for (const char* endereco : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(endereco);
    tcp::acceptor escuta(io);
    boost::system::error_code ec;
    const tcp::endpoint e = ponta(endereco, 0);
    escuta.open(e.protocol(), ec);
    if (!ec) escuta.bind(e, ec);
    if (ec) continue;  // the family is unavailable here
    escuta.listen();
    const tcp::endpoint daEscuta = escuta.local_endpoint();
    const tcp::endpoint semSocket(daEscuta.address(), 1);

    const auto r = DonoDoParLocal(daEscuta, semSocket);
    ASSERT_FALSE(r) << "dono " << r->id;
    EXPECT_EQ(r.error().tipo(), core::TipoErro::NaoEncontrado) << r.error().mensagem();
    const std::string texto =
        e.address().is_v4() ? endereco : fmt::format("[{}]", e.address().to_string());
    EXPECT_EQ(r.error().mensagem(),
              fmt::format("identificar dono da conexão local {}:1 → {}:{}: socket do par não "
                          "encontrado",
                          texto, texto, daEscuta.port()))
        << "answered by socket diagnostics, without reading /proc";

    const auto escutaNoLugar = DonoDoParLocal(semSocket, daEscuta);
    EXPECT_FALSE(escutaNoLugar) << "dono " << escutaNoLugar->id;
  }
}

// /proc/net/tcp and tcp6 as a little-endian kernel prints them: each 32-bit
// word of an address is a number in host order. The peer 127.0.0.1:40000
// (9C40) is connected to our 127.0.0.1:8080 (1F90); around it, lines that
// differ in one part, and malformed lines that must be skipped.
constexpr std::string_view kTabelaV4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "11111 1 0000000000000000 100 0 0 10 0\n"
    // Our own end of the connection: the reverse pair.
    "   1: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "22222 1 0000000000000000 20 4 30 10 -1\n"
    "   2: 0200007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1002        0 "
    "33333 1 0000000000000000 20 4 30 10 -1\n"
    "   3: 0100007F:9C40 0100007F:1F91 01 00000000:00000000 00:00000000 00000000  1003        0 "
    "44444 1 0000000000000000 20 4 30 10 -1\n"
    "   4: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 "
    "55555 1 0000000000000000 20 4 30 10 -1\n"
    // Time-wait: no process, uid 0, inode 0.
    "   5: 0100007F:9C41 0100007F:1F90 06 00000000:00000000 03:00001770 00000000     0        0 "
    "0 3 0000000000000000\n"
    // Malformed: a uid that is not a number, then the same pair well formed.
    "   6: 0100007F:9C42 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  -5        0 "
    "66666 1\n"
    "   7: 0100007F:9C42 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1007        0 "
    "77777 1\n"
    // Malformed, each for one reason, each the only line of its pair.
    "   8: 0100007G:9C43 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1008 0 88888\n"
    "   9: 0100007F:9C44 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1009 0\n"
    "  10: 00100007F:9C45 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 1010 0 10101\n"
    "  11: 0100007F:9C46 0100007F:1F9 01 00000000:00000000 00:00000000 00000000 1011 0 11011\n"
    "  12: 0100007F:+C47 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 1012 0 12121\n"
    "  13: 0100007F9C48 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 1013 0 13131\n"
    "  14: 0100007F:9C49 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 99999999999 0 1\n"
    "\n"
    "lixo\n"
    "  15: 0100007F:9C4A";

// ::1 port 40000 to ::1 port 8080; a dual-stack client's socket with mapped
// addresses (port 40020, listed here only); global addresses whose words are
// all different.
constexpr std::string_view kTabelaV6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:9C40 00000000000000000000000001000000:1F90 01 "
    "00000000:00000000 00:00000000 00000000  1020        0 20202 1 0000000000000000 20 4 30 10 "
    "-1\n"
    "   1: 0000000000000000FFFF00000100007F:9C54 0000000000000000FFFF00000100007F:1F90 01 "
    "00000000:00000000 00:00000000 00000000  1021        0 21212 1 0000000000000000 20 4 30 10 "
    "-1\n"
    "   2: B80D012000000000FF005452B61284FE:9C40 B80D0120000000000000000001000000:1F90 01 "
    "00000000:00000000 00:00000000 00000000  1022        0 22222 1 0000000000000000 20 4 30 10 "
    "-1\n";

// The accepted socket's ends, as DonoDoParLocal takes them, and the owner
// found, or the kind of error.
struct CasoTabela {
  const char* nome;
  tcp::endpoint nosso, doPar;
  std::optional<std::string> uid;  // nothing: an error
  core::TipoErro tipoErro = core::TipoErro::NaoEncontrado;
};

TEST(ParLocal, TabelasProc) {
  if constexpr (std::endian::native != std::endian::little) {
    GTEST_SKIP() << "the fixtures are a little-endian kernel's text";
  }
  const auto v4 = [](unsigned short porta) { return ponta("127.0.0.1", porta); };
  const auto erro = std::nullopt;
  const CasoTabela casos[] = {
      {"ipv4_entre_vizinhos", v4(8080), v4(40000), "1001"},
      {"ipv4_mapeado_em_escuta_dupla", ponta("::ffff:127.0.0.1", 8080),
       ponta("::ffff:127.0.0.1", 40000), "1001"},
      {"cliente_ipv6_mapeado", v4(8080), v4(40020), "1021"},
      {"ipv6_loopback", ponta("::1", 8080), ponta("::1", 40000), "1020"},
      {"ipv6_global", ponta("2001:db8::1", 8080), ponta("2001:db8::5254:ff:fe84:12b6", 40000),
       "1022"},
      {"linha_ruim_antes_da_boa", v4(8080), v4(40002), "1007"},
      {"time_wait_sem_processo", v4(8080), v4(40001), erro, core::TipoErro::NaoEncontrado},
      {"endereco_nao_hex", v4(8080), v4(40003), erro},
      {"sem_inode", v4(8080), v4(40004), erro},
      {"endereco_de_9_digitos", v4(8080), v4(40005), erro},
      {"porta_de_3_digitos", v4(0x1F9), v4(40006), erro},
      {"porta_com_sinal", v4(8080), v4(0xC47), erro},
      {"sem_dois_pontos", v4(8080), v4(40008), erro},
      {"uid_grande_demais", v4(8080), v4(40009), erro},
      {"ultima_linha_cortada", v4(8080), v4(40010), erro},
      {"ipv4_sem_par", v4(8082), v4(40000), erro},
      {"ipv6_sem_par", ponta("::1", 8080), ponta("::1", 40001), erro},
      {"familias_diferentes", v4(8080), ponta("::1", 40000), erro, core::TipoErro::Geral},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    const auto r = internal::donoPelasTabelasProc(kTabelaV4, kTabelaV6, c.nosso, c.doPar, 1001);
    if (c.uid) {
      ASSERT_TRUE(r) << r.error().mensagem();
      EXPECT_EQ(r->id, *c.uid);
      EXPECT_EQ(r->mesmoUsuario, *c.uid == "1001");
    } else {
      ASSERT_FALSE(r) << "dono " << r->id;
      EXPECT_EQ(r.error().tipo(), c.tipoErro) << r.error().mensagem();
    }
  }
}

}  // namespace
}  // namespace orvalis::platform
