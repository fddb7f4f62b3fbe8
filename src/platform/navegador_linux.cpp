// Linux: a GTK 3 window with a WebKitGTK 4.1 view, on the main thread (GTK's
// and the tray's). WebKitGTK is loaded like GTK, on the first window: its
// stack is large and most runs never open one.
#include <dlfcn.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/abertura.hpp"
#include "platform/gtk_linux.hpp"
#include "platform/ico.hpp"
#include "platform/janela_linux.hpp"
#include "platform/laco_principal_linux.hpp"
#include "platform/navegador.hpp"
#include "platform/pixbuf_linux.hpp"

namespace orvalis::platform::navegador {

namespace {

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
  const gchar* (*uri_request_get_uri)(WebKitURIRequest*);
  void (*policy_decision_ignore)(WebKitPolicyDecision*);
};

template <typename F>
bool ligar(void* biblioteca, F& destino, const char* nome) {
  destino = reinterpret_cast<F>(dlsym(biblioteca, nome));
  return destino != nullptr;
}

// Main thread only; null when WebKitGTK 4.1 is not installed.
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

// One window. The pointers and the origin belong to the main thread; the
// closed flag is what the window's task waits on.
struct Estado {
  GtkWidget* janela = nullptr;
  WebKitWebView* visao = nullptr;
  std::optional<Origem> origem;

  std::mutex mu;
  std::condition_variable fechou;
  bool fechada = false;  // guarded by mu
};

// The windows open now, so the loop's end can close them. Main thread only.
std::vector<std::shared_ptr<Estado>>& abertas() {
  static std::vector<std::shared_ptr<Estado>> v;
  return v;
}

Estado& estadoDe(gpointer dado) { return **static_cast<std::shared_ptr<Estado>*>(dado); }

void soltar(gpointer dado, GClosure*) { delete static_cast<std::shared_ptr<Estado>*>(dado); }

void conectar(gpointer objeto, const char* sinal, GCallback f, const std::shared_ptr<Estado>& e) {
  g_signal_connect_data(objeto, sinal, f, new std::shared_ptr<Estado>(e), soltar, GConnectFlags{});
}

void aoDestruir(GtkWidget* janela, gpointer dado) {
  Estado& e = estadoDe(dado);
  esquecerJanela(reinterpret_cast<JanelaNativa>(janela));
  e.janela = nullptr;
  e.visao = nullptr;
  auto& v = abertas();
  v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& p) { return p.get() == &e; }),
          v.end());
  std::lock_guard l(e.mu);
  e.fechada = true;
  e.fechou.notify_all();
}

// Pages of the agent's own origin open here; links elsewhere go to the
// default browser, and nothing opens a second window.
gboolean aoDecidir(WebKitWebView* visao, WebKitPolicyDecision* decisao,
                   WebKitPolicyDecisionType tipo, gpointer dado) {
  if (tipo != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      tipo != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  const WebKit& wk = *carregarWebKit();
  Estado& e = estadoDe(dado);
  WebKitNavigationAction* acao = wk.navigation_policy_decision_get_navigation_action(
      reinterpret_cast<WebKitNavigationPolicyDecision*>(decisao));
  const gchar* uri = wk.uri_request_get_uri(wk.navigation_action_get_request(acao));
  const std::optional<Origem> o = origemDe(uri);
  const bool daCasa = o && e.origem && *o == *e.origem;
  if (daCasa && tipo == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  wk.policy_decision_ignore(decisao);
  if (daCasa) {
    wk.web_view_load_uri(visao, uri);  // a new window of our own: here instead
  } else if (o && (o->esquema == "http" || o->esquema == "https")) {
    (void)abrirURL(uri);  // nobody to tell when the browser cannot start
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

void fecharTodas() {
  const auto v = abertas();  // destroying edits the list
  const gtk::Funcoes* g = gtk::Carregar();
  for (const auto& e : v) {
    if (e->janela != nullptr && g != nullptr) g->widget_destroy(e->janela);
  }
}

// Main thread; null when there is no display or no WebKitGTK.
std::shared_ptr<Estado> criarNaLinhaPrincipal(const Configuracao& c) {
  if (!laco::gtkDisponivel()) return nullptr;
  const gtk::Funcoes* gp = gtk::Carregar();
  const WebKit* wkp = carregarWebKit();
  if (gp == nullptr || wkp == nullptr) return nullptr;
  const gtk::Funcoes& g = *gp;
  const WebKit& wk = *wkp;
  static const bool registrado = [] {
    // Windows still open when the loop ends for good close with it, which
    // releases their tasks.
    laco::aoTerminar(fecharTodas);
    return true;
  }();
  (void)registrado;

  auto e = std::make_shared<Estado>();
  GtkWidget* janela = g.window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = reinterpret_cast<GtkWindow*>(janela);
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
  e->janela = janela;
  e->visao = reinterpret_cast<WebKitWebView*>(visao);
  wk.settings_set_enable_developer_extras(wk.web_view_get_settings(e->visao), FALSE);
  conectar(janela, "destroy", G_CALLBACK(aoDestruir), e);
  conectar(visao, "decide-policy", G_CALLBACK(aoDecidir), e);
  g_signal_connect(visao, "context-menu", G_CALLBACK(semMenu), nullptr);
  g_signal_connect(visao, "web-process-terminated", G_CALLBACK(aoTerminarProcesso), nullptr);
  g.container_add(reinterpret_cast<GtkContainer*>(janela), visao);
  if (temArea) {
    g.window_move(w, area.x + (area.width - largura) / 2, area.y + (area.height - altura) / 2);
  } else {
    g.window_set_position(w, GTK_WIN_POS_CENTER);
  }
  abertas().push_back(e);
  registrarJanela(reinterpret_cast<JanelaNativa>(janela));
  g.widget_show_all(janela);
  return e;
}

class VisaoGtk final : public Visao {
 public:
  explicit VisaoGtk(std::shared_ptr<Estado> e)
      : e_(std::move(e)), janela_(reinterpret_cast<JanelaNativa>(e_->janela)) {}
  ~VisaoGtk() override { Destruir(); }

  JanelaNativa Janela() const override { return janela_; }

  void Navegar(const std::string& url) override {
    laco::executar([&] {
      if (e_->visao == nullptr) return;  // closed already
      if (!e_->origem) e_->origem = origemDe(url.c_str());
      carregarWebKit()->web_view_load_uri(e_->visao, url.c_str());
    });
  }

  void Executar() override {
    std::unique_lock l(e_->mu);
    e_->fechou.wait(l, [&] { return e_->fechada; });
  }

  void Destruir() override {
    laco::executar([&] {
      if (e_->janela != nullptr) gtk::Carregar()->widget_destroy(e_->janela);
    });
  }

 private:
  std::shared_ptr<Estado> e_;
  const JanelaNativa janela_;
};

}  // namespace

std::unique_ptr<Visao> Criar(const Configuracao& c) {
  std::shared_ptr<Estado> e;
  // GTK and WebKit live on the main thread; this thread only waits for it.
  if (!laco::executar([&] { e = criarNaLinhaPrincipal(c); }) || e == nullptr) return nullptr;
  return std::make_unique<VisaoGtk>(std::move(e));
}

}  // namespace orvalis::platform::navegador
