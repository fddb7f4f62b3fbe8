// The two update-check drivers: one check that logs and tells the user, and
// the periodic loop around it. They belong to the tray, which wires them to
// its menu entry and its ready step; the desktop whose message box they show
// is a parameter.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/winui/winui.hpp"
#include "update/update.hpp"

namespace orvalis::update {

inline constexpr std::chrono::nanoseconds kIntervaloVerificacao = std::chrono::hours(6);

// What a check reads; the defaults are the agent's, tests replace them.
struct Contexto {
  std::string urlManifesto{URLManifesto};
  std::string versaoAtual{VersaoAgente};
  Opcoes opcoes;
  // Whether the settings were loaded (config::Atual); no check runs before.
  std::function<bool()> configuracaoCarregada;
};

// The agent's own context.
Contexto contextoPadrao();

// One check: `pedidaPeloUsuario` true for the menu entry, false for the
// periodic one. Logs every outcome; shows a box for a failed check or an
// up-to-date agent only when the user asked, and for a failed application
// always. An update found is applied, which ends the process on success.
// Checks are serialised: one that starts while another is running logs that
// and returns, so two applications never overlap. Blocks the calling thread,
// message boxes included (none is shown while the next check is held back).
void VerificarAtualizacoes(bool pedidaPeloUsuario, platform::winui::Api& ui,
                           const Contexto& contexto = contextoPadrao());

// Runs one check with the flag false each time `intervalo` passes, the first
// one `intervalo` after the call, until `parar` is requested; returns within
// moments of the request unless a check is running.
void VerificarAtualizacoesPeriodicamente(std::stop_token parar, platform::winui::Api& ui,
                                         std::chrono::nanoseconds intervalo = kIntervaloVerificacao,
                                         const Contexto& contexto = contextoPadrao());

}  // namespace orvalis::update
