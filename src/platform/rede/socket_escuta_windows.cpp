#include <winsock2.h>

#include "platform/rede/socket_escuta.hpp"

namespace orvalis::platform {

namespace {

core::Erro erroWinsock(const char* operacao) {
  return core::Erro(operacao, core::TipoErro::Geral, ::WSAGetLastError());
}

// Sockets are inheritable by default: a child started meanwhile would hold a
// connection open, or the port taken after the agent ends.
core::Resultado<void> semHeranca(SOCKET s) {
  if (!::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0)) {
    return std::unexpected(core::Erro("SetHandleInformation", core::TipoErro::Geral,
                                      static_cast<int>(GetLastError())));
  }
  return {};
}

}  // namespace

core::Resultado<void> PrepararSocketEscuta(std::intptr_t socket) {
  const SOCKET s = static_cast<SOCKET>(socket);
  // Without it (and worse, with SO_REUSEADDR) another process could bind the
  // same port beside the agent and take some of its connections.
  BOOL sim = TRUE;
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&sim),
                   sizeof sim) != 0) {
    return std::unexpected(erroWinsock("setsockopt: SO_EXCLUSIVEADDRUSE"));
  }
  if (auto r = semHeranca(s); !r) return r;
  u_long naoBloqueante = 1;
  if (::ioctlsocket(s, FIONBIO, &naoBloqueante) != 0) {
    return std::unexpected(erroWinsock("ioctlsocket: FIONBIO"));
  }
  return {};
}

bool AceitaAposProntidao() { return false; }

bool AceiteFalhouPelaConexao(int codigo) {
  // AcceptEx reports a connection reset while queued under several codes.
  switch (codigo) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENOTCONN:
    case ERROR_NETNAME_DELETED:
    case ERROR_UNEXP_NET_ERR:
    case ERROR_CONNECTION_ABORTED:
      return true;
    default:
      return false;
  }
}

core::Resultado<void> PrepararConexao(std::intptr_t socket) {
  return semHeranca(static_cast<SOCKET>(socket));
}

core::Resultado<std::optional<std::intptr_t>> AceitarConexao(std::intptr_t escuta) {
  // An accepted socket takes the listening socket's non-blocking mode.
  const SOCKET s = ::accept(static_cast<SOCKET>(escuta), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    if (::WSAGetLastError() == WSAEWOULDBLOCK) return std::optional<std::intptr_t>();
    return std::unexpected(erroWinsock("accept"));
  }
  if (auto r = semHeranca(s); !r) {
    ::closesocket(s);
    return std::unexpected(r.error());
  }
  return std::optional<std::intptr_t>(static_cast<std::intptr_t>(s));
}

void FecharSocket(std::intptr_t socket) { ::closesocket(static_cast<SOCKET>(socket)); }

}  // namespace orvalis::platform
