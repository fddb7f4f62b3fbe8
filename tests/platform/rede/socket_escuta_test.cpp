#include "platform/rede/socket_escuta.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace orvalis::platform {
namespace {

// A listening socket on 127.0.0.1, prepared as the server prepares its own.
int escutar(unsigned short& porta) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(PrepararSocketEscuta(fd));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 8), 0);
  socklen_t n = sizeof a;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
  porta = ntohs(a.sin_port);
  return fd;
}

int conectar(unsigned short porta) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(porta);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A program started the way a library may start its helpers: plain
// posix_spawn, every descriptor left as it is.
pid_t iniciarFilho() {
  pid_t pid = -1;
  char sleep[] = "sleep", dez[] = "10";
  char* argv[] = {sleep, dez, nullptr};
  EXPECT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
  return pid;
}

// A child started while the agent holds a connection and its listener keeps
// neither: the client sees the connection end when the agent closes it, and
// the port is free once the agent lets it go.
TEST(SocketEscuta, FilhoNaoHerdaConexaoNemPorta) {
  unsigned short porta = 0;
  const int escuta = escutar(porta);
  auto nada = AceitarConexao(escuta);
  ASSERT_TRUE(nada);
  EXPECT_FALSE(nada->has_value()) << "nothing waits: no blocking, no connection";

  const int cliente = conectar(porta);
  ASSERT_GE(cliente, 0);
  std::optional<std::intptr_t> aceita;
  for (int i = 0; i < 200 && !aceita; ++i) {
    auto r = AceitarConexao(escuta);
    ASSERT_TRUE(r) << r.error().mensagem();
    aceita = *r;
    if (!aceita) ::usleep(10'000);
  }
  ASSERT_TRUE(aceita);

  const pid_t filho = iniciarFilho();
  ::close(static_cast<int>(*aceita));
  pollfd p{cliente, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the connection stayed open in the child";
  char c;
  EXPECT_EQ(::recv(cliente, &c, 1, 0), 0);
  ::close(cliente);

  ::close(escuta);
  EXPECT_EQ(conectar(porta), -1) << "the child still holds the port";
  ::kill(filho, SIGKILL);
  ::waitpid(filho, nullptr, 0);
}

}  // namespace
}  // namespace orvalis::platform
