// Which operating-system user owns the other end of an accepted loopback TCP
// connection. The listeners on 127.0.0.1 and ::1 are reachable by every
// user's processes on a shared machine; the server asks this right after
// accept and serves only connections whose peer belongs to the agent's user.
//
// Linux asks the kernel's socket diagnostics (one netlink request for the
// exact address pair) and reads /proc/net/tcp{,6} only when that facility is
// missing or denied; Windows reads the TCP table with owning process ids and
// that process's token. Nothing is cached: each call opens, asks and closes.
//
// Cost, Linux: a netlink socket, one request and one answer, some tens of
// microseconds; a missing peer socket costs a second request. The /proc
// fallback costs milliseconds even on an idle machine (the kernel walks its
// whole connection hash to print the table). Windows: one copy of the TCP
// table (two for IPv4 peers not found in the IPv4 one), one process and two
// tokens opened. Blocks only on those calls, never on the peer.
//
// Thread-safety: no shared state; any thread may call it at any time.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "core/erro.hpp"

namespace orvalis::platform {

// The owner of the peer's socket.
struct DonoDoPar {
  // Linux: the uid in decimal ("1000"); Windows: the SID text ("S-1-5-21-…").
  std::string id;
  // Whether that owner is this process's user (Linux: the effective uid;
  // Windows: the user SID of the process token).
  bool mesmoUsuario = false;
};

// `local` and `remoto` are the accepted socket's own local and remote
// endpoints (IPv4, IPv6 or IPv4-mapped IPv6). Finds the socket whose local
// endpoint is `remoto` and whose remote endpoint is `local`, and its owner.
//
// Fails, and the connection should then be refused, when no such socket
// exists (the peer already closed it: a socket no process holds has no owner
// worth trusting) or when the system cannot be asked. On Windows another
// user's process can usually not be opened at all, which fails too. A peer
// socket that is gone or held by no process fails with TipoErro::NaoEncontrado
// (its client has left). Errors start with
// "identificar dono da conexão local <remoto> → <local>: …".
//
// Take the endpoints right after accept with the error_code overloads: once
// the peer resets, the socket has no remote endpoint to report.
core::Resultado<DonoDoPar> DonoDoParLocal(const boost::asio::ip::tcp::endpoint& local,
                                          const boost::asio::ip::tcp::endpoint& remoto);

namespace internal {
// The two Linux back ends apart, for tests: the same arguments and owners as
// DonoDoParLocal (errors lack its context phrase); `uidAtual` is what
// mesmoUsuario compares with.
//
// Socket diagnostics alone, without the fallback.
core::Resultado<DonoDoPar> donoPeloDiagnostico(const boost::asio::ip::tcp::endpoint& local,
                                               const boost::asio::ip::tcp::endpoint& remoto,
                                               unsigned uidAtual);

// The fallback over the texts of /proc/net/tcp and /proc/net/tcp6. A row with
// inode 0 (a socket no process holds: closed, time-wait) is no owner.
// Malformed lines are skipped.
core::Resultado<DonoDoPar> donoPelasTabelasProc(std::string_view tabelaTcp,
                                                std::string_view tabelaTcp6,
                                                const boost::asio::ip::tcp::endpoint& local,
                                                const boost::asio::ip::tcp::endpoint& remoto,
                                                unsigned uidAtual);
}  // namespace internal

}  // namespace orvalis::platform
