#include "update/verificacao.hpp"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "config/config.hpp"
#include "core/periodico.hpp"
#include "logger/logger.hpp"

namespace orvalis::update {

namespace {

// Held for the whole of a check, box excluded: the ".new" and ".old" paths
// allow one application at a time.
std::mutex verificando;

}  // namespace

Contexto contextoPadrao() {
  Contexto c;
  c.configuracaoCarregada = [] { return config::Atual() != nullptr; };
  return c;
}

void VerificarAtualizacoes(bool pedidaPeloUsuario, platform::winui::Api& ui,
                           const Contexto& contexto) {
  if (contexto.configuracaoCarregada && !contexto.configuracaoCarregada()) return;

  std::optional<std::string> aviso;  // shown once the lock is released
  {
    std::unique_lock trava(verificando, std::try_to_lock);
    if (!trava) {
      logger::Info("verificação de atualizações já em andamento; esta foi ignorada");
      return;
    }
    logger::Info("verificando atualizações do agente...");
    const auto r = Verificar(contexto.urlManifesto, contexto.versaoAtual, contexto.opcoes);
    if (!r) {
      logger::Warn("falha ao verificar atualizações: {}", r.error());
      if (pedidaPeloUsuario) {
        aviso = fmt::format("Não foi possível verificar atualizações agora:\n{}", r.error());
      }
    } else if (const auto& info = *r) {
      logger::Info("nova versão disponível: {} — aplicando", info->Versao);
      if (auto a = Aplicar(*info, contexto.opcoes); !a) {
        logger::Error("falha ao aplicar atualização: {}", a.error());
        aviso = fmt::format("Havia uma atualização ({}), mas não foi possível aplicá-la:\n{}",
                            info->Versao, a.error());
      }
    } else {
      logger::Info("agente já está na versão mais recente ({})", contexto.versaoAtual);
      if (pedidaPeloUsuario) aviso = "Você já está usando a versão mais recente do agente.";
    }
  }
  if (aviso) ui.MostrarMensagem(platform::winui::kTituloMensagens, *aviso);
}

void VerificarAtualizacoesPeriodicamente(std::stop_token parar, platform::winui::Api& ui,
                                         std::chrono::nanoseconds intervalo,
                                         const Contexto& contexto) {
  core::repetir(parar, intervalo, [&] { VerificarAtualizacoes(false, ui, contexto); });
}

}  // namespace orvalis::update
