// A tray built through the facility, for tests/desktop/tray_test.py: the
// agent's menu shape with icons drawn here, reacting to clicks. Every event is
// one line on standard output; the facility's warnings go to standard error
// as "aviso: …".
//
//   tray_demo [--marcado]
//
// Icons (ICO files made in memory): the tray icon is a green disc; each menu
// icon is a disc of its own colour on a transparent field, so a reader can
// check one opaque pixel at the centre and a transparent corner. "Sair" is a
// 24-bit image with an AND mask, the others 32-bit with alpha.
//
// Clicks: "Abrir configurações" turns the tray icon into a blue disc (an ICO
// with only a 256-pixel PNG) and changes the tooltip; "Ver logs_antigos"
// retitles itself with a counter; the checkbox toggles and retitles the count
// item ("Certificados detectados: 1", then 0); "Verificar atualizações"
// appends "Novidade N" under "Ajuda", with an orange disc from a 16-pixel
// PNG; after "Sobre" the loop also waits on "Ajuda"; "Sair" quits.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "comum/ico_fixture.hpp"
#include "platform/tray/tray.hpp"
#include "platform/winui/laco_principal_linux.hpp"

namespace {

using orvalis::platform::tray::Bandeja;
using orvalis::platform::tray::Item;

struct Cor {
  std::uint8_t r, g, b;
};

bool dentro(int lado, int x, int y) {
  const double c = (lado - 1) / 2.0;
  const double r = lado * 0.42;
  return (x - c) * (x - c) + (y - c) * (y - c) <= r * r;
}

// One square image as an icon stores it: a disc of `cor` with a darker rim,
// transparent outside.
std::string disco(int lado, Cor cor, int bits) {
  std::vector<orvalis::teste::Pixel> pixels;
  std::vector<bool> fora;
  for (int y = 0; y < lado; ++y)
    for (int x = 0; x < lado; ++x) {
      const bool d = dentro(lado, x, y);
      const bool borda = d && !dentro(lado - 4, x - 2, y - 2) && lado >= 24;
      const auto escurecer = [&](std::uint8_t v) {
        return static_cast<std::uint8_t>(borda ? v / 2 : v);
      };
      pixels.push_back({escurecer(cor.r), escurecer(cor.g), escurecer(cor.b),
                        static_cast<std::uint8_t>(d ? 0xff : 0)});
      fora.push_back(!d);
    }
  return orvalis::teste::bmp(lado, lado, bits, pixels, fora);
}

// The tray keeps icons by reference, as the agent's are built in: these live
// as long as the process.
std::string_view guardar(std::string bytes) {
  static std::deque<std::string> guardados;
  static std::mutex mu;
  std::lock_guard t(mu);
  return guardados.emplace_back(std::move(bytes));
}

std::string_view ico(Cor cor, const std::vector<int>& lados, int bits = 32) {
  std::vector<std::string> imagens;
  for (int l : lados) imagens.push_back(disco(l, cor, bits));
  return guardar(orvalis::teste::ico(imagens, lados, bits));
}

// An ICO whose one image is a PNG (as the 256-pixel image of real icons is),
// drawn and encoded with gdk-pixbuf.
std::string_view icoPng(Cor cor, int lado) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, lado, lado);
  gdk_pixbuf_fill(p, 0);
  guchar* px = gdk_pixbuf_get_pixels(p);
  const int passo = gdk_pixbuf_get_rowstride(p);
  for (int y = 0; y < lado; ++y)
    for (int x = 0; x < lado; ++x)
      if (dentro(lado, x, y)) {
        guchar* d = px + y * passo + x * 4;
        d[0] = cor.r, d[1] = cor.g, d[2] = cor.b, d[3] = 0xff;
      }
  gchar* png = nullptr;
  gsize tamanho = 0;
  gdk_pixbuf_save_to_buffer(p, &png, &tamanho, "png", nullptr, nullptr);
  g_object_unref(p);
  std::string s = orvalis::teste::ico({std::string(png, tamanho)}, {lado});
  g_free(png);
  return guardar(std::move(s));
}

std::mutex saidaMu;
template <typename... A>
void linha(fmt::format_string<A...> f, A&&... args) {
  std::lock_guard t(saidaMu);
  std::fputs((fmt::format(f, std::forward<A>(args)...) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  orvalis::platform::laco::RegistrarLinhaPrincipal();
  const bool marcadoNoInicio = argc > 1 && std::string_view(argv[1]) == "--marcado";

  auto bandeja = orvalis::platform::tray::DoSistema({.avisar = [](std::string_view a) {
    std::lock_guard t(saidaMu);
    std::fprintf(stderr, "aviso: %.*s\n", static_cast<int>(a.size()), a.data());
  }});
  std::thread cliques;

  const auto pronto = [&] {
    const auto sem = bandeja->SemIcone();
    linha("pronto {}", sem ? "sem_icone=" + *sem : std::string("icone"));
    Bandeja& b = *bandeja;
    // The 256-pixel image is too big for a panel: hosts get the others.
    b.DefinirIcone(ico({0x1f, 0x9d, 0x55}, {16, 24, 32, 48, 64, 256}));
    b.DefinirDica("Assinador Orvalis — assinatura digital A1/A3");

    Item& status = b.AdicionarItem("Status: iniciando...", "Situação atual do agente");
    status.Desabilitar();
    status.DefinirIcone(ico({0xd0, 0x30, 0x30}, {16, 32}));
    Item& certificados = b.AdicionarItem("Certificados detectados: —", "Certificados disponíveis");
    certificados.Desabilitar();
    certificados.DefinirIcone(ico({0x30, 0x60, 0xd0}, {32, 16}));
    b.AdicionarSeparador();
    Item& abrir = b.AdicionarItem("Abrir configurações", "Abre a janela de configurações");
    abrir.DefinirIcone(ico({0x70, 0x70, 0x70}, {16}));
    // Only larger images: the menu's 16 pixels are scaled from 32.
    Item& logs = b.AdicionarItem("Ver logs_antigos", "Abre a pasta de logs");
    logs.DefinirIcone(ico({0xe0, 0xa0, 0x20}, {48, 32}));
    Item& caixa = b.AdicionarCaixa("Iniciar com o Windows", "Abre ao entrar", marcadoNoInicio);
    Item& atualizar = b.AdicionarItem("Verificar atualizações", "Consulta nova versão");
    atualizar.DefinirIcone(ico({0x20, 0xa0, 0xa0}, {16, 24}));
    Item& ajuda = b.AdicionarItem("Ajuda", "Ajuda e suporte");
    ajuda.DefinirIcone(ico({0x90, 0x40, 0xc0}, {16}));
    Item& sobre = ajuda.AdicionarSubitem("Sobre", "Informações");
    sobre.DefinirIcone(ico({0x10, 0x10, 0x10}, {16}));
    Item& site = ajuda.AdicionarSubitem("Site do Desenvolvedor", "Abre o site");
    site.DefinirIcone(ico({0x40, 0x90, 0x40}, {16}));
    Item& comoUsar = ajuda.AdicionarSubitem("Como usar", "Guia de uso");
    comoUsar.DefinirIcone(ico({0xc0, 0x60, 0x90}, {16}));
    b.AdicionarSeparador();
    Item& sair = b.AdicionarItem("Sair", "Encerra o agente");
    sair.DefinirIcone(ico({0x80, 0x20, 0x20}, {16, 32}, 24));
    status.DefinirTitulo("Status: ativo");
    linha("menu pronto");

    // The disabled items are waited on too: the facility must not deliver them.
    const std::map<Item*, std::string> nomes = {
        {&status, "Status"},      {&certificados, "Certificados"},
        {&abrir, "Abrir"},        {&logs, "Ver logs"},
        {&caixa, "Iniciar"},      {&atualizar, "Verificar"},
        {&sobre, "Sobre"},        {&site, "Site"},
        {&comoUsar, "Como usar"}, {&sair, "Sair"},
        {&ajuda, "Ajuda"}};
    cliques = std::thread([&b, nomes, &status, &certificados, &abrir, &logs, &caixa, &atualizar,
                           &ajuda, &sobre, &site, &comoUsar, &sair, marcadoNoInicio] {
      std::vector<Item*> espera = {&status,    &certificados, &abrir, &logs,     &caixa,
                                   &atualizar, &sobre,        &site,  &comoUsar, &sair};
      bool marcado = marcadoNoInicio;
      int vezesLogs = 0, verificacoes = 0;
      for (;;) {
        linha("esperando");
        Item* i = b.EsperarClique(espera);
        if (i == nullptr) break;
        linha("clique {}", nomes.at(i));
        if (i == &abrir) {
          // The tray icon and tooltip change while the menu is up.
          b.DefinirIcone(icoPng({0x20, 0x40, 0xc0}, 256));
          b.DefinirDica("Assinador Orvalis — outra dica");
        } else if (i == &logs) {
          logs.DefinirTitulo(fmt::format("Ver logs_antigos ({})", ++vezesLogs));
        } else if (i == &caixa) {
          marcado = !marcado;
          marcado ? caixa.Marcar() : caixa.Desmarcar();
          certificados.DefinirTitulo(fmt::format("Certificados detectados: {}", marcado ? 1 : 0));
        } else if (i == &atualizar) {
          ajuda.AdicionarSubitem(fmt::format("Novidade {}", ++verificacoes), "Nova")
              .DefinirIcone(icoPng({0xf0, 0x80, 0x10}, 16));
        } else if (i == &sobre) {
          // From now on "Ajuda" is waited on: a click on it made earlier must not arrive now.
          if (std::find(espera.begin(), espera.end(), &ajuda) == espera.end())
            espera.push_back(&ajuda);
        } else if (i == &sair) {
          b.Sair();
        }
      }
      linha("cliques encerrados");
    });
  };

  bandeja->Executar(pronto, [] { linha("saida"); });
  if (cliques.joinable()) cliques.join();
  linha("fim {}", bandeja->SemIcone().value_or("icone"));
  return 0;
}
