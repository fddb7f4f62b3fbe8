// A stand-in for platform::DonoDoParLocal whose answer a test scripts (the
// same user, another user, or an error) and which records every pair asked,
// for the server's tests.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/erro.hpp"
#include "platform/rede/par_local.hpp"

namespace orvalis::teste {

class ParLocalFalso {
 public:
  using Endpoint = boost::asio::ip::tcp::endpoint;
  // The signature of platform::DonoDoParLocal.
  using Consulta = std::function<core::Resultado<platform::DonoDoPar>(const Endpoint& local,
                                                                      const Endpoint& remoto)>;
  struct Pedido {
    Endpoint local, remoto;
  };

  // Answers "same user" until told otherwise.
  ParLocalFalso() = default;

  // Each later call answers so.
  void responderMesmoUsuario(std::string id = "1000") { responder({std::move(id), true}); }
  void responderOutroUsuario(std::string id) { responder({std::move(id), false}); }
  void falhar(std::string mensagem) {
    std::lock_guard trava(mu_);
    resposta_ = std::unexpected(core::Erro(std::move(mensagem)));
  }

  // Every pair asked, in order.
  std::vector<Pedido> pedidos() const {
    std::lock_guard trava(mu_);
    return pedidos_;
  }

  // Valid while this object lives; safe from any thread.
  Consulta consulta() {
    return [this](const Endpoint& local, const Endpoint& remoto) {
      std::lock_guard trava(mu_);
      pedidos_.push_back({local, remoto});
      return resposta_;
    };
  }

 private:
  void responder(platform::DonoDoPar dono) {
    std::lock_guard trava(mu_);
    resposta_ = std::move(dono);
  }

  mutable std::mutex mu_;
  core::Resultado<platform::DonoDoPar> resposta_ =
      platform::DonoDoPar{"1000", true};  // guarded by mu_
  std::vector<Pedido> pedidos_;           // guarded by mu_
};

}  // namespace orvalis::teste
