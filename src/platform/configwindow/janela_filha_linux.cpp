// Linux: the window process. The agent's executable, started again in window
// mode, shows one GTK window with a WebKitGTK view and does what the agent
// says over its standard input (see protocolo_navegador_linux.hpp).
#include <glib-unix.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/configwindow/configwindow.hpp"
#include "platform/configwindow/protocolo_navegador_linux.hpp"
#include "platform/configwindow/webkit_linux.hpp"
#include "platform/winui/abertura.hpp"
#include "platform/winui/gtk_linux.hpp"
#include "platform/winui/ico.hpp"
#include "platform/winui/pixbuf_linux.hpp"

namespace orvalis::platform::configwindow {

using namespace internal;

namespace {

// Scheme, host and port: what makes two addresses the same origin.
struct Origem {
  std::string esquema, host;
  int porta = -1;
  bool operator==(const Origem&) const = default;
};

std::optional<Origem> origemDe(const char* uri) {
  if (uri == nullptr) return std::nullopt;
  GUri* u = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (u == nullptr) return std::nullopt;
  const auto minusculas = [](const char* t) {
    std::string r = t != nullptr ? t : "";
    for (char& ch : r) ch = g_ascii_tolower(ch);
    return r;
  };
  Origem o;
  o.esquema = minusculas(g_uri_get_scheme(u));
  o.host = minusculas(g_uri_get_host(u));
  o.porta = g_uri_get_port(u);
  g_uri_unref(u);
  if (o.porta == -1) o.porta = o.esquema == "https" ? 443 : o.esquema == "http" ? 80 : -1;
  return o;
}

// The one window of this process and what its handlers need. Main thread only.
struct Janela {
  GtkWidget* janela = nullptr;
  WebKitWebView* visao = nullptr;
  std::optional<Origem> origem;
  GMainLoop* loop = nullptr;
  std::string recebido;  // commands not yet complete
};
Janela janelaDoProcesso;

void aoDestruir(GtkWidget*, gpointer) {
  janelaDoProcesso.janela = nullptr;
  janelaDoProcesso.visao = nullptr;
  g_main_loop_quit(janelaDoProcesso.loop);
}

// Pages of the agent's own origin open here; links elsewhere that the user
// clicked go to the default browser (a script alone could start it again and
// again), and nothing opens a second window.
gboolean aoDecidir(WebKitWebView* visao, WebKitPolicyDecision* decisao,
                   WebKitPolicyDecisionType tipo, gpointer) {
  if (tipo != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      tipo != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  const WebKit& wk = *carregarWebKit();
  WebKitNavigationAction* acao = wk.navigation_policy_decision_get_navigation_action(
      reinterpret_cast<WebKitNavigationPolicyDecision*>(decisao));
  const gchar* uri = wk.uri_request_get_uri(wk.navigation_action_get_request(acao));
  const std::optional<Origem> o = origemDe(uri);
  const std::optional<Origem>& casa = janelaDoProcesso.origem;
  const bool daCasa = o && casa && *o == *casa;
  if (daCasa && tipo == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  wk.policy_decision_ignore(decisao);
  if (daCasa) {
    wk.web_view_load_uri(visao, uri);  // a new window of our own: here instead
  } else if (o && (o->esquema == "http" || o->esquema == "https") &&
             wk.navigation_action_is_user_gesture(acao)) {
    (void)winui::abrirURL(uri);  // nobody to tell when the browser cannot start
  }
  return TRUE;
}

// No browser menu (reload, inspect, back) over the page.
gboolean semMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

// A crashed page would leave the window blank.
void aoTerminarProcesso(WebKitWebView* visao, WebKitWebProcessTerminationReason, gpointer) {
  carregarWebKit()->web_view_reload(visao);
}

// One context for every window: its network process and data are shared.
WebKitWebContext* contexto(const WebKit& wk, const std::string& pastaDados) {
  static WebKitWebContext* c = nullptr;
  if (c != nullptr) return c;
  WebKitWebsiteDataManager* dados = nullptr;
  if (!pastaDados.empty()) {
    g_mkdir_with_parents(pastaDados.c_str(), 0700);
    const std::string cache = pastaDados + "/cache";
    dados = wk.website_data_manager_new("base-data-directory", pastaDados.c_str(),
                                        "base-cache-directory", cache.c_str(), nullptr);
  } else {
    dados = wk.website_data_manager_new(nullptr);
  }
  c = wk.web_context_new_with_website_data_manager(dados);
  g_object_unref(dados);
  // One small local page: no need for a browser's caches.
  wk.web_context_set_cache_model(c, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return c;
}

// The primary monitor's work area, or the first monitor's.
bool areaDeTrabalho(const gtk::Funcoes& g, GdkRectangle& r) {
  GdkDisplay* d = g.display_get_default();
  if (d == nullptr) return false;
  GdkMonitor* m = g.display_get_primary_monitor(d);
  if (m == nullptr) m = g.display_get_monitor(d, 0);
  if (m == nullptr) return false;
  g.monitor_get_workarea(m, &r);
  return r.width > 0 && r.height > 0;
}

// Every size the icon has: the desktop picks one for the title bar, another
// for the task switcher.
void definirIcone(const gtk::Funcoes& g, GtkWindow* w, std::string_view icone) {
  if (icone.empty()) return;
  auto imagens = ico::Ler(icone);
  if (!imagens) return;
  std::vector<Pixbuf> pixbufs;
  GList* lista = nullptr;
  for (const ico::Imagem& im : *imagens) {
    if (Pixbuf p = pixbufDe(im)) {
      lista = g_list_append(lista, p.get());
      pixbufs.push_back(std::move(p));
    }
  }
  if (lista != nullptr) g.window_set_icon_list(w, lista);  // takes its own references
  g_list_free(lista);
}

void executarComando(const gtk::Funcoes& g, std::string_view linha) {
  Janela& j = janelaDoProcesso;
  if (j.janela == nullptr) return;
  if (linha.starts_with(kNavegar)) {
    const std::string url(linha.substr(kNavegar.size()));
    if (!j.origem) j.origem = origemDe(url.c_str());
    carregarWebKit()->web_view_load_uri(j.visao, url.c_str());
  } else if (linha == kFrente) {
    GtkWindow* w = reinterpret_cast<GtkWindow*>(j.janela);
    g.window_deiconify(w);
    g.window_present(w);
  }
}

// The agent's commands; the end of the stream closes the window.
gboolean aoReceber(gint fd, GIOCondition, gpointer) {
  const gtk::Funcoes& g = *gtk::Carregar();
  Janela& j = janelaDoProcesso;
  char bloco[4096];
  const ssize_t n = ::read(fd, bloco, sizeof bloco);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
  if (n <= 0) {
    if (j.janela != nullptr) g.widget_destroy(j.janela);
    return G_SOURCE_REMOVE;
  }
  j.recebido.append(bloco, static_cast<std::size_t>(n));
  for (std::size_t fim; (fim = j.recebido.find('\n')) != std::string::npos;) {
    const std::string linha = j.recebido.substr(0, fim);
    j.recebido.erase(0, fim + 1);
    executarComando(g, linha);
  }
  if (j.recebido.size() > 64 * 1024) j.recebido.clear();  // no line is that long
  return G_SOURCE_CONTINUE;
}

// Makes the window; false when there is no display or no WebKitGTK.
bool criarJanela(const Configuracao& c) {
  const gtk::Funcoes* gp = gtk::Carregar();
  if (gp == nullptr || !gp->init_check(nullptr, nullptr)) return false;
  const WebKit* wkp = carregarWebKit();
  if (wkp == nullptr) return false;
  const gtk::Funcoes& g = *gp;
  const WebKit& wk = *wkp;

  Janela& j = janelaDoProcesso;
  j.janela = g.window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = reinterpret_cast<GtkWindow*>(j.janela);
  gchar* titulo = g_utf8_make_valid(c.titulo.data(), static_cast<gssize>(c.titulo.size()));
  g.window_set_title(w, titulo);
  g_free(titulo);
  definirIcone(g, w, c.icone);

  // Centred on the primary monitor, and never larger than its free area.
  int largura = c.largura, altura = c.altura;
  GdkRectangle area{};
  const bool temArea = areaDeTrabalho(g, area);
  if (temArea) {
    largura = std::min(largura, area.width);
    altura = std::min(altura, area.height);
  }
  g.window_set_default_size(w, largura, altura);

  GtkWidget* visao = wk.web_view_new_with_context(contexto(wk, c.pastaDados));
  j.visao = reinterpret_cast<WebKitWebView*>(visao);
  wk.settings_set_enable_developer_extras(wk.web_view_get_settings(j.visao), FALSE);
  g_signal_connect(j.janela, "destroy", G_CALLBACK(aoDestruir), nullptr);
  g_signal_connect(visao, "decide-policy", G_CALLBACK(aoDecidir), nullptr);
  g_signal_connect(visao, "context-menu", G_CALLBACK(semMenu), nullptr);
  g_signal_connect(visao, "web-process-terminated", G_CALLBACK(aoTerminarProcesso), nullptr);
  g.container_add(reinterpret_cast<GtkContainer*>(j.janela), visao);
  if (temArea) {
    g.window_move(w, area.x + (area.width - largura) / 2, area.y + (area.height - altura) / 2);
  } else {
    g.window_set_position(w, GTK_WIN_POS_CENTER);
  }
  g.widget_show_all(j.janela);
  return true;
}

}  // namespace

bool EhProcessoJanela(int argc, char** argv) { return argc == 6 && argv[1] == kModo; }

int ProcessoJanela(int, char** argv) {
  // Ends with the agent, whatever way the agent ends.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() == 1) ::_exit(0);
  Configuracao c;
  c.titulo = argv[2];
  std::from_chars(argv[3], argv[3] + std::strlen(argv[3]), c.largura);
  std::from_chars(argv[4], argv[4] + std::strlen(argv[4]), c.altura);
  c.pastaDados = argv[5];

  const std::optional<std::string> icone = lerIcone(STDIN_FILENO);
  if (!icone) ::_exit(1);
  c.icone = *icone;

  if (!criarJanela(c)) {
    escreverLinha(STDOUT_FILENO, kSemVisao);
    ::_exit(0);
  }
  escreverLinha(STDOUT_FILENO, kPronta);
  janelaDoProcesso.loop = g_main_loop_new(nullptr, FALSE);
  g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), aoReceber,
                nullptr);
  g_main_loop_run(janelaDoProcesso.loop);
  // WebKit's threads and helpers go with the process; no destructor of theirs
  // needs to run.
  ::_exit(0);
}

}  // namespace orvalis::platform::configwindow
