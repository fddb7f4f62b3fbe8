// What the two back ends of DonoDoParLocal share: a connection's ends as the
// system keys them, and the failures that leave a peer without an owner.
#pragma once

// Asio's header brings the socket headers (winsock2.h on Windows) with AF_INET.
#include "platform/rede/par_local.hpp"

#include <array>
#include <cstdint>

namespace orvalis::platform::internal {

// One end of a connection as the system keys it: the address bytes in network
// order (4 of them for AF_INET) and the port.
struct Ponta {
  int familia = AF_INET;
  std::array<std::uint8_t, 16> endereco{};
  std::uint16_t porta = 0;
  bool operator==(const Ponta&) const = default;
};

// IPv4 as the IPv4-mapped IPv6 form (::ffff:a.b.c.d); IPv6 unchanged.
Ponta mapeada(const Ponta& p);

// IPv4-mapped IPv6 as IPv4; anything else unchanged.
Ponta desmapeada(const Ponta& p);

// The accepted socket's ends as the system keys them. A dual-stack listener
// sees IPv4 clients as mapped addresses; the system keys those connections by
// their IPv4 addresses. Fails when the two ends are of different families.
struct Pontas {
  Ponta nosso, doPar;
};
core::Resultado<Pontas> pontas(const boost::asio::ip::tcp::endpoint& local,
                               const boost::asio::ip::tcp::endpoint& remoto);

// The peer's socket exists but no process holds it.
core::Erro semProcesso();
// No socket has the peer's ends.
core::Erro naoEncontrado();

// The back end's own lookup: DonoDoParLocal without its context phrase.
core::Resultado<DonoDoPar> donoNoSistema(const boost::asio::ip::tcp::endpoint& local,
                                         const boost::asio::ip::tcp::endpoint& remoto);

}  // namespace orvalis::platform::internal
