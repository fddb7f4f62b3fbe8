#include "tray/tray.hpp"

#include <array>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "configwindow/configwindow.hpp"
#include "core/formato.hpp"
#include "core/periodico.hpp"
#include "icones/icones.hpp"
#include "logger/logger.hpp"
#include "update/verificacao.hpp"

namespace orvalis::tray {

const std::string_view URLSobre = ORVALIS_ORIGEM_SITE "/assinador/sobre.php";
const std::string_view URLSiteDesenvolvedor = ORVALIS_ORIGEM_DESENVOLVEDOR "/";
const std::string_view URLComoUsar = ORVALIS_ORIGEM_SITE "/assinador/como_usar.php";

namespace {

using platform::tray::Bandeja;
using platform::tray::Item;

constexpr std::string_view kTitulo = platform::winui::kTituloMensagens;

struct Menu {
  Item* status = nullptr;
  Item* contagem = nullptr;
  Item* configuracoes = nullptr;
  Item* logs = nullptr;
  Item* autostart = nullptr;
  Item* atualizacoes = nullptr;
  Item* sobre = nullptr;
  Item* site = nullptr;
  Item* comoUsar = nullptr;
  Item* sair = nullptr;
};

Menu montarMenu(Bandeja& b, bool autostartLigado) {
  Menu m;
  m.status = &b.AdicionarItem("Status: iniciando...", "Situação atual do agente");
  m.status->Desabilitar();
  m.status->DefinirIcone(icones::Status());
  m.contagem =
      &b.AdicionarItem("Certificados detectados: —", "Certificados A3/A1 disponíveis agora");
  m.contagem->Desabilitar();
  m.contagem->DefinirIcone(icones::Certificados());
  b.AdicionarSeparador();
  m.configuracoes =
      &b.AdicionarItem("Abrir configurações", "Abre a janela de configurações do agente");
  m.configuracoes->DefinirIcone(icones::Configuracoes());
  m.logs = &b.AdicionarItem("Ver logs", "Abre a pasta com os arquivos de log do agente");
  m.logs->DefinirIcone(icones::Logs());
  m.autostart =
      &b.AdicionarCaixa("Iniciar com o Windows",
                        "Abre o agente automaticamente ao entrar no Windows", autostartLigado);
  m.atualizacoes =
      &b.AdicionarItem("Verificar atualizações", "Consulta se há uma nova versão do agente");
  m.atualizacoes->DefinirIcone(icones::Atualizacao());
  Item& ajuda = b.AdicionarItem("Ajuda", "Ajuda e suporte");
  ajuda.DefinirIcone(icones::Ajuda());
  m.sobre =
      &ajuda.AdicionarSubitem("Sobre", "Informações sobre o Assinador Orvalis (abre no navegador)");
  m.sobre->DefinirIcone(icones::Sobre());
  m.site =
      &ajuda.AdicionarSubitem("Site do Desenvolvedor", "Abre o site do desenvolvedor no navegador");
  m.site->DefinirIcone(icones::SiteDesenvolvedor());
  m.comoUsar =
      &ajuda.AdicionarSubitem("Como usar", "Guia de uso do Assinador Orvalis (abre no navegador)");
  m.comoUsar->DefinirIcone(icones::ComoUsar());
  b.AdicionarSeparador();
  m.sair = &b.AdicionarItem("Sair", "Encerra o agente");
  m.sair->DefinirIcone(icones::Sair());
  return m;
}

void atualizarContagemCertificados(ServicoAtivo* servico, Item& contagem) {
  if (servico == nullptr) {
    contagem.DefinirTitulo("Certificados detectados: —");
    return;
  }
  const auto n = servico->ContarCertificados();
  contagem.DefinirTitulo(n ? fmt::format("Certificados detectados: {}", *n)
                           : std::string("Certificados detectados: erro ao listar"));
}

// Counts again every `intervalo`, the first time one interval after the start.
void monitorarCertificados(std::stop_token parar, ServicoAtivo* servico, Item& contagem,
                           std::chrono::nanoseconds intervalo) {
  core::repetir(parar, intervalo, [&] { atualizarContagemCertificados(servico, contagem); });
}

void abrirLogs(const Dependencias& d, const std::string& pasta) {
  if (auto r = d.ui->AbrirPasta(pasta); !r) {
    logger::Warn("falha ao abrir pasta de logs: {}", r.error());
  }
}

void abrirNoNavegador(const Dependencias& d, std::string_view url) {
  if (auto r = d.ui->AbrirURL(std::string(url)); !r) {
    logger::Warn("falha ao abrir {} no navegador: {}", core::aspas(url), r.error());
  }
}

void alternarAutostart(const Dependencias& d, Item& caixa) {
  const auto cfg = d.atual();
  const bool ligado = cfg != nullptr && cfg->IniciarComWindows;
  const auto r = ligado ? d.autostart->Desabilitar() : d.autostart->Habilitar();
  if (!r) {
    logger::Error("falha ao alternar inicialização automática: {}", r.error());
    d.ui->MostrarMensagem(
        kTitulo,
        fmt::format("Não foi possível alterar a inicialização automática:\n{}", r.error()));
    return;
  }
  // Not reported: the next start brings the registration back in line with the file.
  (void)d.alterarIniciarComWindows(!ligado);
  if (!ligado) {
    caixa.Marcar();
  } else {
    caixa.Desmarcar();
  }
}

void abrirConfiguracoes(const Dependencias& d) {
  if (const auto cfg = d.atual(); cfg != nullptr && d.abrirConfiguracoes) {
    d.abrirConfiguracoes(*cfg);
  }
}

void lacoDeCliques(Bandeja& b, const Menu& m, const Dependencias& d, const std::string& logs) {
  const std::array<Item*, 8> itens{m.configuracoes, m.logs, m.autostart, m.atualizacoes,
                                   m.sobre,         m.site, m.comoUsar,  m.sair};
  while (Item* clicado = b.EsperarClique(itens)) {
    if (clicado == m.configuracoes) {
      abrirConfiguracoes(d);
    } else if (clicado == m.logs) {
      abrirLogs(d, logs);
    } else if (clicado == m.autostart) {
      alternarAutostart(d, *m.autostart);
    } else if (clicado == m.atualizacoes) {
      // Its own thread: the network never holds the menu.
      if (d.verificarAtualizacoes) std::thread(d.verificarAtualizacoes, true).detach();
    } else if (clicado == m.sobre) {
      abrirNoNavegador(d, URLSobre);
    } else if (clicado == m.site) {
      abrirNoNavegador(d, URLSiteDesenvolvedor);
    } else if (clicado == m.comoUsar) {
      abrirNoNavegador(d, URLComoUsar);
    } else if (clicado == m.sair) {
      b.Sair();
      return;
    }
  }
}

}  // namespace

Dependencias DependenciasPadrao() {
  Dependencias d;
  d.criarBandeja = [] {
    platform::tray::Opcoes o;
    o.avisar = [](std::string_view aviso) { logger::Warn("bandeja do sistema: {}", aviso); };
    return platform::tray::DoSistema(std::move(o));
  };
  d.fecharLog = [] { logger::Fechar(); };
  d.abrirConfiguracoes = [](const config::Config& c) { configwindow::Abrir(c); };
  d.verificarAtualizacoes = [ui = d.ui](bool interativa) {
    update::VerificarAtualizacoes(interativa, *ui);
  };
  d.verificarPeriodicamente = [ui = d.ui](std::stop_token parar) {
    update::VerificarAtualizacoesPeriodicamente(parar, *ui);
  };
  return d;
}

void Executar(const std::string& pastaLogs, IniciarServico iniciar, PararServico parar,
              Dependencias deps) {
  const std::unique_ptr<Bandeja> bandeja = deps.criarBandeja();
  // The ready step works under `mu`, except while its failure box waits for
  // the user, and the exit step takes it to end the run: so the exit step
  // finds the service once it exists, and "agente encerrado" stays the last
  // line even when the session ends while the agent is starting.
  std::mutex mu;
  std::shared_ptr<ServicoAtivo> servico;  // guarded by mu: the service cell
  bool encerrado = false;                 // guarded by mu
  std::jthread monitor, cliques, periodica;

  auto pronto = [&] {
    std::unique_lock t(mu);
    if (encerrado) return;
    if (const auto motivo = bandeja->SemIcone()) {
      logger::Info("agente em execução sem ícone na bandeja do sistema ({}); encerre-o com SIGTERM",
                   *motivo);
    }
    bandeja->DefinirIcone(icones::Bandeja());
    bandeja->DefinirDica(kDica);
    const auto cfg = deps.atual();
    const Menu menu = montarMenu(*bandeja, cfg != nullptr && cfg->IniciarComWindows);

    auto s = iniciar();
    if (s) {
      servico = *s;
      menu.status->DefinirTitulo("Status: ativo");
    } else {
      menu.status->DefinirTitulo("Status: falha ao iniciar");
      logger::Error("falha ao iniciar servidor local: {}", s.error());
      t.unlock();
      deps.ui->MostrarMensagem(
          kTitulo, fmt::format("Não foi possível iniciar o serviço local:\n{}", s.error()));
      t.lock();
      if (encerrado) return;
    }
    ServicoAtivo* const ativo = servico.get();
    atualizarContagemCertificados(ativo, *menu.contagem);

    monitor =
        std::jthread(monitorarCertificados, ativo, std::ref(*menu.contagem), deps.intervaloMonitor);
    cliques = std::jthread([&, menu] { lacoDeCliques(*bandeja, menu, deps, pastaLogs); });
    if (deps.verificarPeriodicamente) periodica = std::jthread(deps.verificarPeriodicamente);
  };

  auto saida = [&] {
    std::shared_ptr<ServicoAtivo> s;
    {
      std::lock_guard t(mu);
      encerrado = true;
      s = servico;
    }
    if (s) parar(*s);
    logger::Info("agente encerrado");
    if (deps.fecharLog) deps.fecharLog();
  };

  bandeja->Executar(pronto, saida);

  // The facility has joined the ready step; the tasks it started end here,
  // before the service and the menu they use go away.
  cliques = {};
  monitor = {};
  periodica = {};
}

}  // namespace orvalis::tray
