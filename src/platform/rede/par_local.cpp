// The parts of the peer check that do not depend on the system.
#include "platform/rede/par_local_interno.hpp"

#include <cstring>
#include <string>

namespace orvalis::platform {

using boost::asio::ip::tcp;

namespace internal {

namespace {

Ponta pontaDe(const boost::asio::ip::address& a, std::uint16_t porta) {
  Ponta p;
  p.porta = porta;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::memcpy(p.endereco.data(), b.data(), b.size());
  } else {
    p.familia = AF_INET6;
    p.endereco = a.to_v6().to_bytes();
  }
  return p;
}

}  // namespace

Ponta mapeada(const Ponta& p) {
  if (p.familia == AF_INET6) return p;
  Ponta m;
  m.familia = AF_INET6;
  m.porta = p.porta;
  m.endereco[10] = m.endereco[11] = 0xff;
  std::memcpy(m.endereco.data() + 12, p.endereco.data(), 4);
  return m;
}

Ponta desmapeada(const Ponta& p) {
  static constexpr std::uint8_t prefixo[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (p.familia != AF_INET6 || std::memcmp(p.endereco.data(), prefixo, 12) != 0) return p;
  Ponta v4;
  v4.porta = p.porta;
  std::memcpy(v4.endereco.data(), p.endereco.data() + 12, 4);
  return v4;
}

core::Resultado<Pontas> pontas(const tcp::endpoint& local, const tcp::endpoint& remoto) {
  Pontas p{desmapeada(pontaDe(local.address(), local.port())),
           desmapeada(pontaDe(remoto.address(), remoto.port()))};
  if (p.nosso.familia != p.doPar.familia) return core::falha("endereços de famílias diferentes");
  return p;
}

core::Erro semProcesso() {
  // Closed, orphaned, in time-wait or not yet accepted: the system reports
  // uid 0 or pid 0 for some of these, which must never pass for a real owner.
  return core::Erro("o socket do par não pertence a nenhum processo",
                    core::TipoErro::NaoEncontrado);
}

core::Erro naoEncontrado() {
  return core::Erro("socket do par não encontrado", core::TipoErro::NaoEncontrado);
}

}  // namespace internal

namespace {

std::string texto(const tcp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

}  // namespace

core::Resultado<DonoDoPar> DonoDoParLocal(const tcp::endpoint& local, const tcp::endpoint& remoto) {
  auto r = internal::donoNoSistema(local, remoto);
  if (!r) {
    return std::unexpected(core::envolver(
        fmt::format("identificar dono da conexão local {} → {}", texto(remoto), texto(local)),
        std::move(r.error())));
  }
  return r;
}

}  // namespace orvalis::platform
