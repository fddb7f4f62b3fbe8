// Linux: the window runs in a process of its own, the agent's executable
// started again in window mode. WebKitGTK maps some 150 MiB into the process
// that shows a view, and keeps it until the process ends; the agent stays
// small and loses nothing when the window is closed, and a fault in the
// browser stack cannot take the signing service with it. WebView2 works the
// same way on Windows, with its browser in processes of its own.
//
// The two talk over a socket pair, one line per message. To the window:
// "icone <n>" followed by n bytes (once, first), "navegar <url>", "frente",
// and the end of the stream to close. From the window: "pronta" once it is
// shown, or "sem-visao" when none can be made; the stream ends when the
// window has closed.
#include <dlfcn.h>
#include <glib-unix.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/configwindow/configwindow.hpp"
#include "platform/processo/processo.hpp"
#include "platform/processo/processo_linux.hpp"
#include "platform/winui/abertura.hpp"
#include "platform/winui/gtk_linux.hpp"
#include "platform/winui/ico.hpp"
#include "platform/winui/janela_linux.hpp"
#include "platform/winui/pixbuf_linux.hpp"

extern char** environ;

namespace orvalis::platform::configwindow {

namespace {

constexpr std::string_view kModo = "--orvalis-janela-navegador";
constexpr std::size_t kIconeMaximo = 4u << 20;
// How long a window process may take to show itself or to end once asked.
constexpr auto kEsperaJanela = std::chrono::seconds(20);
constexpr auto kEsperaFim = std::chrono::seconds(5);

// The WebKitGTK calls made here; GObject's own (signals, unref) are linked.
struct WebKit {
  WebKitWebsiteDataManager* (*website_data_manager_new)(const gchar*, ...);
  WebKitWebContext* (*web_context_new_with_website_data_manager)(WebKitWebsiteDataManager*);
  void (*web_context_set_cache_model)(WebKitWebContext*, WebKitCacheModel);
  GtkWidget* (*web_view_new_with_context)(WebKitWebContext*);
  WebKitSettings* (*web_view_get_settings)(WebKitWebView*);
  void (*settings_set_enable_developer_extras)(WebKitSettings*, gboolean);
  void (*web_view_load_uri)(WebKitWebView*, const gchar*);
  void (*web_view_reload)(WebKitWebView*);
  WebKitNavigationAction* (*navigation_policy_decision_get_navigation_action)(
      WebKitNavigationPolicyDecision*);
  WebKitURIRequest* (*navigation_action_get_request)(WebKitNavigationAction*);
  gboolean (*navigation_action_is_user_gesture)(WebKitNavigationAction*);
  const gchar* (*uri_request_get_uri)(WebKitURIRequest*);
  void (*policy_decision_ignore)(WebKitPolicyDecision*);
};

// Main thread only; null when WebKitGTK 4.1 is not installed.
using gtk::ligar;

const WebKit* carregarWebKit() {
  static const WebKit* const w = []() -> const WebKit* {
    // Never closed, like GTK.
    void* b = dlopen("libwebkit2gtk-4.1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (b == nullptr) return nullptr;
    static WebKit f;
    const bool ok =
        ligar(b, f.website_data_manager_new, "webkit_website_data_manager_new") &&
        ligar(b, f.web_context_new_with_website_data_manager,
              "webkit_web_context_new_with_website_data_manager") &&
        ligar(b, f.web_context_set_cache_model, "webkit_web_context_set_cache_model") &&
        ligar(b, f.web_view_new_with_context, "webkit_web_view_new_with_context") &&
        ligar(b, f.web_view_get_settings, "webkit_web_view_get_settings") &&
        ligar(b, f.settings_set_enable_developer_extras,
              "webkit_settings_set_enable_developer_extras") &&
        ligar(b, f.web_view_load_uri, "webkit_web_view_load_uri") &&
        ligar(b, f.web_view_reload, "webkit_web_view_reload") &&
        ligar(b, f.navigation_policy_decision_get_navigation_action,
              "webkit_navigation_policy_decision_get_navigation_action") &&
        ligar(b, f.navigation_action_get_request, "webkit_navigation_action_get_request") &&
        ligar(b, f.navigation_action_is_user_gesture, "webkit_navigation_action_is_user_gesture") &&
        ligar(b, f.uri_request_get_uri, "webkit_uri_request_get_uri") &&
        ligar(b, f.policy_decision_ignore, "webkit_policy_decision_ignore");
    return ok ? &f : nullptr;
  }();
  return w;
}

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

// --- The window process ---------------------------------------------------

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

bool escreverTudo(int fd, std::string_view dados) {
  while (!dados.empty()) {
    const ssize_t n = ::send(fd, dados.data(), dados.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    dados.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool lerTudo(int fd, char* destino, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, destino, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    destino += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// One line from `fd`, read a byte at a time so nothing after it is taken.
std::optional<std::string> lerLinha(int fd, std::size_t maximo = 64) {
  std::string linha;
  char c;
  while (linha.size() <= maximo) {
    if (!lerTudo(fd, &c, 1)) return std::nullopt;
    if (c == '\n') return linha;
    linha.push_back(c);
  }
  return std::nullopt;
}

void executarComando(const gtk::Funcoes& g, std::string_view linha) {
  Janela& j = janelaDoProcesso;
  if (j.janela == nullptr) return;
  if (linha.starts_with("navegar ")) {
    const std::string url(linha.substr(8));
    if (!j.origem) j.origem = origemDe(url.c_str());
    carregarWebKit()->web_view_load_uri(j.visao, url.c_str());
  } else if (linha == "frente") {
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

// --- The agent's side ------------------------------------------------------

// A window process: its pid and the agent's end of the socket pair.
class VisaoProcesso final : public Visao {
 public:
  VisaoProcesso(pid_t pid, int canal) : pid_(pid), canal_(canal) {
    static std::atomic<winui::JanelaNativa> proxima{1};
    janela_ = proxima++;
    winui::registrarJanela(janela_, [this] { enviar("frente\n"); });
  }
  ~VisaoProcesso() override {
    Destruir();
    if (canal_ >= 0) ::close(canal_);
  }

  winui::JanelaNativa Janela() const override { return janela_; }

  void Navegar(const std::string& url) override {
    // A line break would end the command early.
    if (url.find_first_of("\r\n") != std::string::npos) return;
    enviar("navegar " + url + "\n");
  }

  // The window process says nothing more: its stream ends when it closes.
  void Executar() override {
    char bloco[256];
    for (;;) {
      const ssize_t n = ::read(canal_, bloco, sizeof bloco);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      return;
    }
  }

  void Destruir() override {
    winui::esquecerJanela(janela_);
    {
      std::lock_guard l(mu_);
      if (!fechado_) ::shutdown(canal_, SHUT_WR);  // the window closes on the stream's end
      fechado_ = true;
    }
    esperarFim();
  }

 private:
  void enviar(std::string_view linha) {
    std::lock_guard l(mu_);
    if (!fechado_) escreverTudo(canal_, linha);
  }

  // Reaps the process, ending it when it does not go by itself.
  void esperarFim() {
    std::lock_guard l(mu_);
    if (pid_ <= 0) return;
    const auto limite = std::chrono::steady_clock::now() + kEsperaFim;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > limite) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }

  pid_t pid_;
  const int canal_;
  winui::JanelaNativa janela_ = 0;
  std::mutex mu_;
  bool fechado_ = false;  // guarded by mu_: the agent's side of the stream is shut
};

class Sistema final : public Api {
 public:
  std::unique_ptr<Visao> Criar(const Configuracao& c) override;
};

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

  std::string icone;
  const auto cabecalho = lerLinha(STDIN_FILENO);
  std::size_t n = 0;
  if (!cabecalho || !cabecalho->starts_with("icone ") ||
      std::from_chars(cabecalho->data() + 6, cabecalho->data() + cabecalho->size(), n).ec !=
          std::errc() ||
      n > kIconeMaximo) {
    ::_exit(1);
  }
  icone.resize(n);
  if (!lerTudo(STDIN_FILENO, icone.data(), n)) ::_exit(1);
  c.icone = icone;

  if (!criarJanela(c)) {
    escreverTudo(STDOUT_FILENO, "sem-visao\n");
    ::_exit(0);
  }
  escreverTudo(STDOUT_FILENO, "pronta\n");
  janelaDoProcesso.loop = g_main_loop_new(nullptr, FALSE);
  g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), aoReceber,
                nullptr);
  g_main_loop_run(janelaDoProcesso.loop);
  // WebKit's threads and helpers go with the process; no destructor of theirs
  // needs to run.
  ::_exit(0);
}

std::unique_ptr<Visao> Sistema::Criar(const Configuracao& c) {
  auto exe = caminhoExecutavel();
  if (!exe) return nullptr;
  int par[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, par) != 0) return nullptr;
  const int nosso = par[0], deles = par[1];
  // The executable as it runs now, even if an update has renamed it since.
  auto pid = interno::lancar({"/proc/self/exe", std::string(kModo), c.titulo,
                              std::to_string(c.largura), std::to_string(c.altura), c.pastaDados},
                             false, {}, environ, deles, deles);
  ::close(deles);
  if (!pid) {
    ::close(nosso);
    return nullptr;
  }
  auto v = std::make_unique<VisaoProcesso>(*pid, nosso);
  std::string icone = "icone " + std::to_string(c.icone.size()) + "\n";
  icone.append(c.icone);
  // The window shows itself within seconds, or it never will.
  pollfd p{nosso, POLLIN, 0};
  const bool enviado = escreverTudo(nosso, icone);
  const int prontos =
      enviado ? ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kEsperaJanela).count()))
              : 0;
  const auto resposta = prontos == 1 ? lerLinha(nosso) : std::nullopt;
  if (resposta != "pronta") return nullptr;  // v's destructor ends the process
  return v;
}

Api& DoSistema() {
  static Sistema sistema;
  return sistema;
}

}  // namespace orvalis::platform::configwindow
