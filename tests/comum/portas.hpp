// Free loopback ports for tests that start real listeners.
#pragma once

#ifdef _WIN32
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <string>

namespace orvalis::teste {

// A port the kernel just handed out on 127.0.0.1; free unless someone takes it first.
#ifdef _WIN32
// Through Asio, which starts Winsock.
inline std::string portaLivre() {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  ip::tcp::acceptor a(io);
  a.open(ip::tcp::v4());
  a.bind({ip::address_v4::loopback(), 0});
  return std::to_string(a.local_endpoint().port());
}
#else
inline std::string portaLivre() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return std::to_string(ntohs(a.sin_port));
}
#endif

}  // namespace orvalis::teste
