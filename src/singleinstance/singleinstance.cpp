#include "singleinstance/singleinstance.hpp"

#include "logger/logger.hpp"
#include "update/update.hpp"

namespace orvalis::singleinstance {

Opcoes opcoesPadrao() {
  Opcoes o;
  o.predecessor = update::PredecessorEmEncerramento;
  return o;
}

bool Garantir(const Opcoes& opcoes) {
  // The predecessor still holds the guard while it ends; taking that for
  // another instance would end the update with no agent running.
  if (const auto anterior = opcoes.predecessor ? opcoes.predecessor() : std::nullopt) {
    if (!opcoes.esperarFim(*anterior, opcoes.espera)) {
      logger::Warn("a versão anterior do agente (processo {}) ainda não terminou", *anterior);
    }
  }
  const auto r = opcoes.tomar(kNomeGuarda);
  if (!r) {
    logger::Warn("guarda de instância única indisponível: {}", r.error());
    return true;
  }
  return *r != platform::Guarda::OutraInstancia;
}

}  // namespace orvalis::singleinstance
