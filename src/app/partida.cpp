#include "app/partida.hpp"

#include "logger/logger.hpp"

namespace orvalis::app {

bool GarantirInstanciaUnica(std::optional<std::uint32_t> predecessor,
                            platform::singleinstance::Api& guarda) {
  // The predecessor still holds the guard while it ends; taking that for
  // another instance would end the update with no agent running.
  if (predecessor && !guarda.EsperarFimDoProcesso(*predecessor, kEsperaPredecessor)) {
    logger::Warn("a versão anterior do agente (processo {}) ainda não terminou", *predecessor);
  }
  const auto r = guarda.TomarGuarda(kNomeGuarda);
  if (!r) {
    logger::Warn("guarda de instância única indisponível: {}", r.error());
    return true;
  }
  return *r != platform::singleinstance::Guarda::OutraInstancia;
}

void AlinharInicioAutomatico(bool desejado, platform::autostart::Api& registro) {
  registro.LimparRestos();
  if (registro.EstaHabilitado() == desejado) return;
  (void)(desejado ? registro.Habilitar() : registro.Desabilitar());
}

}  // namespace orvalis::app
