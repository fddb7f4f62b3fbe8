// The tray as a freedesktop StatusNotifierItem whose menu is exported over
// com.canonical.dbusmenu, both on the session bus through GDBus, with the
// GLib loop of laco_principal_linux on the thread that calls Executar.
//
// The menu model lives under one mutex and may be changed from any thread;
// the D-Bus side (exported objects, bus name, watcher registration, signals)
// is touched only on the loop's thread. A change marks what it touched and
// hands one emission to the loop, which announces the final state of every
// change made meanwhile, so a burst of changes costs one signal of each kind.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/dono.hpp"
#include "platform/base/memoria.hpp"
#include "platform/tray/dbusmenu_linux.hpp"
#include "platform/tray/tray.hpp"
#include "platform/winui/ico.hpp"
#include "platform/winui/laco_principal_linux.hpp"
#include "platform/winui/pixbuf_linux.hpp"

namespace orvalis::platform::tray {

namespace {

constexpr char kCaminhoItem[] = "/StatusNotifierItem";
constexpr char kCaminhoMenu[] = "/MenuBar";
constexpr char kInterfaceItem[] = "org.kde.StatusNotifierItem";
constexpr char kInterfaceMenu[] = "com.canonical.dbusmenu";
// A bus message past this size leaves enough behind to be worth giving back.
constexpr gsize kMensagemGrande = 1024 * 1024;
constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr char kCaminhoWatcher[] = "/StatusNotifierWatcher";
constexpr char kTitulo[] = "Assinador Orvalis";

constexpr char kSemBarramento[] = "sem barramento de sessão D-Bus";
constexpr char kSemAreaNemTela[] = "nenhuma área de notificação (StatusNotifierWatcher) nem tela";

// The tray icon's sizes that hosts pick from; the 256-pixel PNG of an ICO is
// far more data than any panel draws.
constexpr int kPixmapMinimo = 16;
constexpr int kPixmapMaximo = 128;
constexpr int kIconeMenu = 16;
constexpr int kTempoChamada = 10000;  // ms, for the one synchronous bus call

constexpr char kXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

using ErroG = core::Dono<GError, g_error_free>;

std::string mensagemDe(const GError* e) { return e != nullptr ? e->message : "erro desconhecido"; }

bool temTela() {
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* s = std::getenv(v);
    if (s != nullptr && *s != '\0') return true;
  }
  return false;
}

// The session bus's address, found without ever starting a bus: GLib's
// fallback (dbus-launch through X11) would leave a stray daemon behind.
std::optional<std::string> enderecoDoBarramento() {
  if (const char* e = std::getenv("DBUS_SESSION_BUS_ADDRESS"); e != nullptr && *e != '\0') {
    if (std::strstr(e, "autolaunch:") != nullptr) return std::nullopt;
    return e;
  }
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg == nullptr || *xdg == '\0') return std::nullopt;
  const std::string caminho = std::string(xdg) + "/bus";
  struct stat st {};
  if (::stat(caminho.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  gchar* escapado = g_dbus_address_escape_value(caminho.c_str());
  std::string endereco = std::string("unix:path=") + escapado;
  g_free(escapado);
  return endereco;
}

// dbusmenu reads "_" as a mnemonic marker; a literal one is doubled.
std::string rotulo(std::string_view titulo) {
  std::string s;
  for (char c : titulo) {
    if (c == '_') s.push_back('_');
    s.push_back(c);
  }
  return s;
}

GVariant* bytesVariant(const void* dados, std::size_t n) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, dados, n, 1);
}

// --- Images ---------------------------------------------------------------

Pixbuf escalado(const Pixbuf& p, int lado) {
  if (p == nullptr) return nullptr;
  if (gdk_pixbuf_get_width(p.get()) == lado && gdk_pixbuf_get_height(p.get()) == lado)
    return Pixbuf(static_cast<GdkPixbuf*>(g_object_ref(p.get())));
  return Pixbuf(gdk_pixbuf_scale_simple(p.get(), lado, lado, GDK_INTERP_HYPER));
}

// One a(iiay) entry: ARGB32, big-endian, as the StatusNotifierItem asks.
struct Pixmap {
  int largura = 0;
  int altura = 0;
  std::vector<std::uint8_t> argb;
};

Pixmap pixmapDe(GdkPixbuf* p) {
  Pixmap x;
  x.largura = gdk_pixbuf_get_width(p);
  x.altura = gdk_pixbuf_get_height(p);
  const int canais = gdk_pixbuf_get_n_channels(p);
  const int passo = gdk_pixbuf_get_rowstride(p);
  const guchar* px = gdk_pixbuf_read_pixels(p);
  x.argb.reserve(static_cast<std::size_t>(x.largura * x.altura * 4));
  for (int y = 0; y < x.altura; ++y)
    for (int i = 0; i < x.largura; ++i) {
      const guchar* s = px + y * passo + i * canais;
      x.argb.insert(x.argb.end(), {canais == 4 ? s[3] : guchar{0xff}, s[0], s[1], s[2]});
    }
  return x;
}

// The ICO's images between 16 and 128 pixels, as they are (no scaling, so
// each stays as crisp as it was drawn); a file without any gets its largest
// image brought down to 128.
core::Resultado<std::vector<Pixmap>> pixmapsDoIcone(std::string_view arquivo) {
  auto imagens = TRY(ico::Ler(arquivo));
  std::vector<Pixmap> pixmaps;
  const ico::Imagem* maior = nullptr;
  for (const auto& im : imagens) {
    const int lado = std::max(im.largura, im.altura);
    if (maior == nullptr || lado > std::max(maior->largura, maior->altura)) maior = &im;
    if (lado < kPixmapMinimo || lado > kPixmapMaximo) continue;
    if (Pixbuf p = pixbufDe(im)) pixmaps.push_back(pixmapDe(p.get()));
  }
  if (pixmaps.empty() && maior != nullptr) {
    if (Pixbuf p = escalado(pixbufDe(*maior), kPixmapMaximo)) pixmaps.push_back(pixmapDe(p.get()));
  }
  if (pixmaps.empty()) return core::falha("nenhuma imagem do ícone pôde ser lida");
  return pixmaps;
}

// A PNG of the menu size: the ICO's own 16-pixel image when it has one,
// otherwise the nearest larger image scaled down (or the largest, scaled up).
core::Resultado<std::string> pngDoMenu(std::string_view arquivo) {
  auto imagens = TRY(ico::Ler(arquivo));
  const ico::Imagem* escolhida = nullptr;
  auto lado = [](const ico::Imagem& im) { return std::max(im.largura, im.altura); };
  for (const auto& im : imagens) {
    if (escolhida == nullptr) {
      escolhida = &im;
      continue;
    }
    const int a = lado(*escolhida), b = lado(im);
    const bool melhor = a < kIconeMenu ? b > a : (b >= kIconeMenu && b < a);
    // At equal size a bitmap wins: it was drawn for that size.
    const bool mesmoLadoBitmap = b == a && im.png.empty() && !escolhida->png.empty();
    if (melhor || mesmoLadoBitmap) escolhida = &im;
  }
  if (!escolhida->png.empty() && escolhida->largura == kIconeMenu &&
      escolhida->altura == kIconeMenu)
    return escolhida->png;
  Pixbuf p = escalado(pixbufDe(*escolhida), kIconeMenu);
  if (p == nullptr) return core::falha("imagem do ícone ilegível");
  gchar* buffer = nullptr;
  gsize tamanho = 0;
  GError* erro = nullptr;
  if (!gdk_pixbuf_save_to_buffer(p.get(), &buffer, &tamanho, "png", &erro, nullptr)) {
    ErroG e(erro);
    return core::falha("falha ao gerar PNG do ícone: {}", mensagemDe(erro));
  }
  std::string png(buffer, tamanho);
  g_free(buffer);
  return png;
}

// --- Menu model -----------------------------------------------------------

struct No {
  int pai = 0;
  bool separador = false;
  std::string titulo;
  std::string dica;
  bool habilitado = true;
  bool caixa = false;
  bool marcado = false;
  // The icon as given, until a host first asks for it: encoding the PNGs
  // would otherwise hold up the start, for a menu no host may ever show.
  mutable std::string_view iconeIco;
  mutable std::string iconePng;
  std::vector<int> filhos;
};

// The item's dbusmenu properties that `filtro` asks for; defaults (enabled,
// visible, type "standard") are left out, as the protocol allows.
GVariant* propriedades(int id, const No& n, const dbusmenu::Filtro& filtro) {
  using P = dbusmenu::Propriedade;
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  auto por = [&](P p, GVariant* valor) {
    g_variant_builder_add(&b, "{sv}", dbusmenu::nomeDaPropriedade(p), valor);
  };
  if (id == 0) {
    if (filtro.Quer(P::Filhos)) por(P::Filhos, g_variant_new_string("submenu"));
  } else if (n.separador) {
    if (filtro.Quer(P::Tipo)) por(P::Tipo, g_variant_new_string("separator"));
  } else {
    if (filtro.Quer(P::Rotulo)) por(P::Rotulo, g_variant_new_string(rotulo(n.titulo).c_str()));
    if (!n.habilitado && filtro.Quer(P::Habilitado))
      por(P::Habilitado, g_variant_new_boolean(FALSE));
    if (!n.dica.empty() && filtro.Quer(P::Descricao))
      por(P::Descricao, g_variant_new_string(n.dica.c_str()));
    if (n.caixa) {
      if (filtro.Quer(P::TipoMarca)) por(P::TipoMarca, g_variant_new_string("checkmark"));
      if (filtro.Quer(P::EstadoMarca)) por(P::EstadoMarca, g_variant_new_int32(n.marcado ? 1 : 0));
    }
    if (!n.filhos.empty() && filtro.Quer(P::Filhos))
      por(P::Filhos, g_variant_new_string("submenu"));
    if (!n.iconeIco.empty()) {
      // Checked readable when it was set.
      n.iconePng = pngDoMenu(n.iconeIco).value_or(std::string());
      n.iconeIco = {};
    }
    if (!n.iconePng.empty() && filtro.Quer(P::Icone))
      por(P::Icone, bytesVariant(n.iconePng.data(), n.iconePng.size()));
  }
  return g_variant_builder_end(&b);
}

class BandejaLinux;

class ItemLinux final : public Item {
 public:
  ItemLinux(BandejaLinux& dono, int id) : dono_(dono), id_(id) {}
  void DefinirIcone(std::string_view ico) override;
  void Desabilitar() override;
  void DefinirTitulo(std::string_view titulo) override;
  void Marcar() override;
  void Desmarcar() override;
  Item& AdicionarSubitem(std::string_view titulo, std::string_view dica) override;

 private:
  BandejaLinux& dono_;
  const int id_;
};

class BandejaLinux final : public Bandeja {
 public:
  explicit BandejaLinux(Opcoes opcoes) : opcoes_(std::move(opcoes)) {
    nos_.emplace_back();  // the root, id 0
    itens_.emplace_back();
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
  }

  ~BandejaLinux() override {
    if (pronto_.joinable()) pronto_.join();
    if (info_ != nullptr) g_dbus_node_info_unref(info_);
  }

  BandejaLinux(const BandejaLinux&) = delete;
  BandejaLinux& operator=(const BandejaLinux&) = delete;

  void Executar(std::function<void()> pronto, std::function<void()> saida) override {
    funcaoPronto_ = std::move(pronto);
    const guint sinais[] = {g_unix_signal_add(SIGTERM, aoSinal, this),
                            g_unix_signal_add(SIGINT, aoSinal, this)};
    // A Sair made before the loop ran (or between its start and this check)
    // would find no loop to end; this first dispatch catches it.
    g_idle_add(verificarSaida, this);
    conectar();
    laco::rodar();
    // The icon goes first, so the desktop stops offering a menu that no
    // longer answers while `saida` takes its time.
    desconectar();
    if (saida) saida();
    if (pronto_.joinable()) pronto_.join();
    for (guint s : sinais) g_source_remove(s);
  }

  std::optional<std::string> SemIcone() const override {
    std::lock_guard t(mu_);
    return semIcone_;
  }

  void DefinirIcone(std::string_view ico) override {
    auto pixmaps = pixmapsDoIcone(ico);
    if (!pixmaps) return avisar(fmt::format("ícone da bandeja inválido: {}", pixmaps.error()));
    {
      std::lock_guard t(mu_);
      pixmaps_ = std::move(*pixmaps);
      novoIcone_ = true;
    }
    agendar();
  }

  void DefinirDica(std::string_view dica) override {
    {
      std::lock_guard t(mu_);
      dica_ = dica;
      novaDica_ = true;
    }
    agendar();
  }

  Item& AdicionarItem(std::string_view titulo, std::string_view dica) override {
    return novo(0, titulo, dica, false, false);
  }

  Item& AdicionarCaixa(std::string_view titulo, std::string_view dica, bool marcado) override {
    return novo(0, titulo, dica, true, marcado);
  }

  void AdicionarSeparador() override {
    {
      std::lock_guard t(mu_);
      No n;
      n.separador = true;
      anexar(0, std::move(n));
    }
    agendar();
  }

  Item* EsperarClique(std::span<Item* const> itens) override {
    std::unique_lock t(mu_);
    if (saiu_) return nullptr;
    Espera e{itens};
    esperas_.push_back(&e);
    acordar_.wait(t, [&] { return e.acordada; });
    std::erase(esperas_, &e);
    return e.clicado;
  }

  void Sair() override {
    {
      std::lock_guard t(mu_);
      if (saiu_) return;
      saiu_ = true;
      for (Espera* e : esperas_) {
        e->acordada = true;
        e->clicado = nullptr;
      }
    }
    acordar_.notify_all();
    laco::encerrar();
  }

 private:
  struct Espera {
    std::span<Item* const> itens;
    bool acordada = false;
    Item* clicado = nullptr;
  };

  // For ItemLinux: runs `f` on item `id` under the lock; when it reports a
  // change, `propriedade` is announced.
  template <typename F>
  void mudar(int id, const char* propriedade, F&& f) {
    {
      std::lock_guard t(mu_);
      if (!f(nos_[static_cast<std::size_t>(id)])) return;
      propsMudadas_[id].insert(propriedade);
    }
    agendar();
  }

  Item& novo(int pai, std::string_view titulo, std::string_view dica, bool caixa, bool marcado) {
    Item* item = nullptr;
    {
      std::lock_guard t(mu_);
      No n;
      n.titulo = titulo;
      n.dica = dica;
      n.caixa = caixa;
      n.marcado = marcado;
      item = anexar(pai, std::move(n));
    }
    agendar();
    return *item;
  }

  void avisar(std::string_view aviso) const {
    if (opcoes_.avisar) {
      opcoes_.avisar(aviso);
    } else {
      std::fprintf(stderr, "bandeja: %.*s\n", static_cast<int>(aviso.size()), aviso.data());
    }
  }

  // Caller holds mu_. The layout changes under `pai`'s parent too when `pai`
  // becomes a submenu entry, so hosts refetch from there.
  Item* anexar(int pai, No n) {
    const int id = static_cast<int>(nos_.size());
    n.pai = pai;
    const bool separador = n.separador;
    No& p = nos_[static_cast<std::size_t>(pai)];
    const int anunciado = pai != 0 && p.filhos.empty() ? p.pai : pai;
    p.filhos.push_back(id);
    nos_.push_back(std::move(n));
    itens_.push_back(separador ? nullptr : std::make_unique<ItemLinux>(*this, id));
    ++revisao_;
    paiMudado_ = !paiMudado_ || *paiMudado_ == anunciado ? anunciado : 0;
    return itens_.back().get();
  }

  // --- Emission of changes (loop thread) -----------------------------------

  void agendar() {
    {
      std::lock_guard t(mu_);
      if (emissaoAgendada_) return;
      emissaoAgendada_ = true;
    }
    if (!laco::postar([this] { emitir(); })) {
      std::lock_guard t(mu_);
      emissaoAgendada_ = false;
    }
  }

  void emitir() {
    GVariant* layout = nullptr;
    GVariant* props = nullptr;
    bool icone = false, dica = false;
    {
      std::lock_guard t(mu_);
      emissaoAgendada_ = false;
      if (paiMudado_) layout = g_variant_new("(ui)", revisao_, *paiMudado_);
      if (!propsMudadas_.empty()) props = propriedadesMudadas();
      icone = std::exchange(novoIcone_, false);
      dica = std::exchange(novaDica_, false);
      paiMudado_.reset();
      propsMudadas_.clear();
    }
    if (layout != nullptr) emitirSinal(kCaminhoMenu, kInterfaceMenu, "LayoutUpdated", layout);
    if (props != nullptr)
      emitirSinal(kCaminhoMenu, kInterfaceMenu, "ItemsPropertiesUpdated", props);
    if (icone) emitirSinal(kCaminhoItem, kInterfaceItem, "NewIcon", nullptr);
    if (dica) emitirSinal(kCaminhoItem, kInterfaceItem, "NewToolTip", nullptr);
  }

  // Caller holds mu_. The current value of every property touched since the
  // last emission; one that is now absent is announced as removed.
  GVariant* propriedadesMudadas() {
    GVariantBuilder atualizadas, removidas;
    g_variant_builder_init(&atualizadas, G_VARIANT_TYPE("a(ia{sv})"));
    g_variant_builder_init(&removidas, G_VARIANT_TYPE("a(ias)"));
    for (const auto& [id, nomes] : propsMudadas_) {
      auto filtro = dbusmenu::Filtro::Nenhuma();
      for (const auto& nome : nomes) filtro.Incluir(nome);
      GVariant* ps =
          g_variant_ref_sink(propriedades(id, nos_[static_cast<std::size_t>(id)], filtro));
      if (g_variant_n_children(ps) > 0) g_variant_builder_add(&atualizadas, "(i@a{sv})", id, ps);
      GVariantBuilder ausentes;
      g_variant_builder_init(&ausentes, G_VARIANT_TYPE_STRING_ARRAY);
      bool algum = false;
      for (const auto& nome : nomes) {
        if (GVariant* v = g_variant_lookup_value(ps, nome.c_str(), nullptr)) {
          g_variant_unref(v);
          continue;
        }
        g_variant_builder_add(&ausentes, "s", nome.c_str());
        algum = true;
      }
      if (algum)
        g_variant_builder_add(&removidas, "(i@as)", id, g_variant_builder_end(&ausentes));
      else
        g_variant_builder_clear(&ausentes);
      g_variant_unref(ps);
    }
    return g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&atualizadas),
                         g_variant_builder_end(&removidas));
  }

  void emitirSinal(const char* caminho, const char* interface, const char* sinal,
                   GVariant* argumentos) {
    if (conexao_ == nullptr || registroItem_ == 0) {
      if (argumentos != nullptr) g_variant_unref(g_variant_ref_sink(argumentos));
      return;
    }
    GError* erro = nullptr;
    if (!g_dbus_connection_emit_signal(conexao_, nullptr, caminho, interface, sinal, argumentos,
                                       &erro)) {
      ErroG e(erro);
      avisar(fmt::format("falha ao emitir {} no barramento: {}", sinal, mensagemDe(erro)));
    }
  }

  // --- Clicks --------------------------------------------------------------

  // Loop thread. Only to a caller waiting on that item right now.
  bool clique(int id) {
    {
      std::lock_guard t(mu_);
      if (id <= 0 || static_cast<std::size_t>(id) >= nos_.size()) return false;
      const No& n = nos_[static_cast<std::size_t>(id)];
      Item* item = itens_[static_cast<std::size_t>(id)].get();
      if (saiu_ || n.separador || !n.habilitado) return true;
      for (Espera* e : esperas_) {
        if (e->acordada || std::find(e->itens.begin(), e->itens.end(), item) == e->itens.end())
          continue;
        e->acordada = true;
        e->clicado = item;
        break;
      }
    }
    acordar_.notify_all();
    return true;
  }

  bool existe(int id) const {
    std::lock_guard t(mu_);
    return id >= 0 && static_cast<std::size_t>(id) < nos_.size();
  }

  // Items are never removed: the ids below this stay the menu's.
  std::size_t tamanho() const {
    std::lock_guard t(mu_);
    return nos_.size();
  }

  // --- Bus life (loop thread) ----------------------------------------------

  void conectar() {
    const auto endereco = enderecoDoBarramento();
    if (!endereco) return semIcone(kSemBarramento);
    GError* erro = nullptr;
    conexao_ = g_dbus_connection_new_for_address_sync(
        endereco->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &erro);
    if (conexao_ == nullptr) {
      ErroG e(erro);
      avisar(fmt::format("{}: {}", kSemBarramento, mensagemDe(erro)));
      return semIcone(kSemBarramento);
    }
    g_dbus_connection_set_exit_on_close(conexao_, FALSE);
    sinalFechada_ = g_signal_connect(conexao_, "closed", G_CALLBACK(aoFechar), this);
    cancelar_ = g_cancellable_new();

    // Without a screen, only a notification area already there can show the icon.
    if (!temTela() && !watcherPresente()) {
      desconectar();
      return semIcone(kSemAreaNemTela);
    }

    static const GDBusInterfaceVTable vtabelaItem = {aoChamarItem, aoLerItem, nullptr, {}};
    static const GDBusInterfaceVTable vtabelaMenu = {aoChamarMenu, aoLerMenu, nullptr, {}};
    registroItem_ = g_dbus_connection_register_object(
        conexao_, kCaminhoItem, g_dbus_node_info_lookup_interface(info_, kInterfaceItem),
        &vtabelaItem, this, nullptr, &erro);
    if (registroItem_ != 0)
      registroMenu_ = g_dbus_connection_register_object(
          conexao_, kCaminhoMenu, g_dbus_node_info_lookup_interface(info_, kInterfaceMenu),
          &vtabelaMenu, this, nullptr, &erro);
    if (registroMenu_ == 0) {
      ErroG e(erro);
      avisar(fmt::format("falha ao exportar o ícone no barramento: {}", mensagemDe(erro)));
      desconectar();
      return semIcone("falha ao exportar o ícone no barramento de sessão");
    }
    {
      // Hosts that come now read the whole menu; nothing earlier needs announcing.
      std::lock_guard t(mu_);
      paiMudado_.reset();
      propsMudadas_.clear();
      novoIcone_ = novaDica_ = false;
    }

    nome_ = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
    donoNome_ = g_bus_own_name_on_connection(conexao_, nome_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                             aoObterNome, aoPerderNome, this, nullptr);
    vigiaWatcher_ =
        g_bus_watch_name_on_connection(conexao_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       aoSurgirWatcher, aoSumirWatcher, this, nullptr);
    iniciarPronto();
  }

  bool watcherPresente() {
    GError* erro = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        conexao_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, kTempoChamada, nullptr, &erro);
    if (r == nullptr) {
      ErroG e(erro);
      avisar(fmt::format("falha ao consultar a área de notificação: {}", mensagemDe(erro)));
      return false;
    }
    gboolean tem = FALSE;
    g_variant_get(r, "(b)", &tem);
    g_variant_unref(r);
    return tem != FALSE;
  }

  void semIcone(const char* motivo) {
    {
      std::lock_guard t(mu_);
      semIcone_ = motivo;
    }
    iniciarPronto();
  }

  void iniciarPronto() {
    if (prontoIniciado_) return;
    prontoIniciado_ = true;
    {
      // After a Sair the loop is ending; the agent gets no ready step then.
      std::lock_guard t(mu_);
      if (saiu_) return;
    }
    if (funcaoPronto_) pronto_ = std::thread(funcaoPronto_);
  }

  void desconectar() {
    if (cancelar_ != nullptr) {
      g_cancellable_cancel(cancelar_);
      g_object_unref(cancelar_);
      cancelar_ = nullptr;
    }
    if (vigiaWatcher_ != 0) g_bus_unwatch_name(std::exchange(vigiaWatcher_, 0));
    if (donoNome_ != 0) g_bus_unown_name(std::exchange(donoNome_, 0));
    if (conexao_ == nullptr) return;
    if (registroMenu_ != 0)
      g_dbus_connection_unregister_object(conexao_, std::exchange(registroMenu_, 0));
    if (registroItem_ != 0)
      g_dbus_connection_unregister_object(conexao_, std::exchange(registroItem_, 0));
    if (sinalFechada_ != 0) g_signal_handler_disconnect(conexao_, std::exchange(sinalFechada_, 0));
    // Closing drops the bus name at once, which is what tells hosts the icon is gone.
    g_dbus_connection_close_sync(conexao_, nullptr, nullptr);
    g_object_unref(std::exchange(conexao_, nullptr));
    nomeDecidido_ = watcherVisto_ = false;
  }

  // Registers with the watcher once both the name is settled and a watcher is there.
  void registrar() {
    if (!nomeDecidido_ || !watcherVisto_ || conexao_ == nullptr) return;
    const std::string servico =
        nomeProprio_ ? nome_ : std::string(g_dbus_connection_get_unique_name(conexao_));
    g_dbus_connection_call(conexao_, kWatcher, kCaminhoWatcher, kWatcher,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", servico.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, kTempoChamada, cancelar_, aoRegistrar,
                           this);
  }

  // --- GLib callbacks -------------------------------------------------------

  static BandejaLinux* de(gpointer p) { return static_cast<BandejaLinux*>(p); }

  static gboolean aoSinal(gpointer p) {
    de(p)->Sair();
    return G_SOURCE_CONTINUE;
  }

  static gboolean verificarSaida(gpointer p) {
    bool saiu = false;
    {
      std::lock_guard t(de(p)->mu_);
      saiu = de(p)->saiu_;
    }
    if (saiu) laco::encerrar();
    return G_SOURCE_REMOVE;
  }

  static void aoFechar(GDBusConnection*, gboolean, GError* erro, gpointer p) {
    auto* b = de(p);
    b->avisar(fmt::format("conexão com o barramento de sessão D-Bus perdida{}{}",
                          erro != nullptr ? ": " : "", erro != nullptr ? erro->message : ""));
    std::lock_guard t(b->mu_);
    b->semIcone_ = "conexão com o barramento de sessão D-Bus perdida";
  }

  static void aoObterNome(GDBusConnection*, const gchar*, gpointer p) {
    auto* b = de(p);
    b->nomeDecidido_ = true;
    b->nomeProprio_ = true;
    b->registrar();
  }

  // Someone else holds the name (or the connection closed): hosts also take
  // an item by its unique name, at the same object path.
  static void aoPerderNome(GDBusConnection* c, const gchar* nome, gpointer p) {
    auto* b = de(p);
    if (c == nullptr || b->conexao_ == nullptr || g_dbus_connection_is_closed(c)) return;
    const bool tinha = b->nomeProprio_;
    b->nomeProprio_ = false;
    b->avisar(fmt::format("o nome {} no barramento de sessão {}; o ícone segue pelo nome único {}",
                          nome, tinha ? "foi perdido" : "não pôde ser obtido",
                          g_dbus_connection_get_unique_name(c)));
    const bool primeiraVez = !b->nomeDecidido_;
    b->nomeDecidido_ = true;
    if (primeiraVez || tinha) b->registrar();
  }

  static void aoSurgirWatcher(GDBusConnection*, const gchar*, const gchar*, gpointer p) {
    auto* b = de(p);
    b->watcherVisto_ = true;
    b->watcherRespondeu_ = true;
    b->registrar();
  }

  static void aoSumirWatcher(GDBusConnection* c, const gchar*, gpointer p) {
    auto* b = de(p);
    if (c == nullptr) return;
    const bool primeiraResposta = !b->watcherRespondeu_;
    b->watcherRespondeu_ = true;
    if (primeiraResposta)
      b->avisar(
          "nenhuma área de notificação (StatusNotifierWatcher) no barramento; o ícone aparece "
          "quando uma surgir");
    else if (b->watcherVisto_)
      b->avisar(
          "a área de notificação (StatusNotifierWatcher) saiu do barramento; o ícone volta quando "
          "ela voltar");
    b->watcherVisto_ = false;
  }

  static void aoRegistrar(GObject* fonte, GAsyncResult* resultado, gpointer p) {
    GError* erro = nullptr;
    GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(fonte), resultado, &erro);
    if (r != nullptr) g_variant_unref(r);
    if (erro == nullptr) return;
    ErroG e(erro);
    // Cancelled means the bandeja is leaving the bus: nothing to say.
    if (g_error_matches(erro, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    de(p)->avisar(
        fmt::format("falha ao registrar o ícone na área de notificação: {}", mensagemDe(erro)));
  }

  static GVariant* aoLerItem(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* nome, GError**, gpointer p) {
    return de(p)->propriedadeItem(nome);
  }

  static GVariant* aoLerMenu(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* nome, GError**, gpointer) {
    const std::string_view n(nome);
    if (n == "Version") return g_variant_new_uint32(3);
    if (n == "TextDirection") return g_variant_new_string("ltr");
    if (n == "Status") return g_variant_new_string("normal");
    return g_variant_new_strv(nullptr, 0);  // IconThemePath
  }

  static void aoChamarItem(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant*, GDBusMethodInvocation* chamada, gpointer) {
    // Activate, SecondaryActivate, ContextMenu, Scroll: the item is a menu,
    // which hosts show themselves.
    g_dbus_method_invocation_return_value(chamada, nullptr);
  }

  static void aoChamarMenu(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* metodo, GVariant* args, GDBusMethodInvocation* chamada,
                           gpointer p) {
    // GDBus unpacked the whole message before this call; once it is freed, a
    // large one's pages go back to the system.
    const bool grande = g_variant_get_size(args) > kMensagemGrande;
    de(p)->chamadaMenu(metodo, args, chamada);
    if (grande) {
      g_idle_add(
          [](gpointer) -> gboolean {
            DevolverMemoriaLiberada();
            return G_SOURCE_REMOVE;
          },
          nullptr);
    }
  }

  GVariant* propriedadeItem(std::string_view nome) {
    if (nome == "Category") return g_variant_new_string("ApplicationStatus");
    if (nome == "Id") return g_variant_new_string("orvalis-assinador");
    if (nome == "Title") return g_variant_new_string(kTitulo);
    if (nome == "Status") return g_variant_new_string("Active");
    if (nome == "WindowId") return g_variant_new_int32(0);
    if (nome == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (nome == "Menu") return g_variant_new_object_path(kCaminhoMenu);
    std::lock_guard t(mu_);
    if (nome == "IconPixmap") return pixmapsVariant();
    if (nome == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "",
                           g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), dica_.c_str(),
                           "");
    if (nome.ends_with("Pixmap")) return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    return g_variant_new_string("");  // the icon names and the theme path
  }

  // Caller holds mu_.
  GVariant* pixmapsVariant() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    for (const Pixmap& x : pixmaps_)
      g_variant_builder_add(&b, "(ii@ay)", x.largura, x.altura,
                            bytesVariant(x.argb.data(), x.argb.size()));
    return g_variant_builder_end(&b);
  }

  // Caller holds mu_.
  GVariant* layout(int id, int profundidade, const dbusmenu::Filtro& filtro) const {
    const No& n = nos_[static_cast<std::size_t>(id)];
    GVariantBuilder filhos;
    g_variant_builder_init(&filhos, G_VARIANT_TYPE("av"));
    if (profundidade != 0)
      for (int f : n.filhos)
        g_variant_builder_add(&filhos, "v",
                              layout(f, profundidade < 0 ? -1 : profundidade - 1, filtro));
    return g_variant_new("(i@a{sv}@av)", id, propriedades(id, n, filtro),
                         g_variant_builder_end(&filhos));
  }

  void chamadaMenu(std::string_view metodo, GVariant* args, GDBusMethodInvocation* chamada) {
    auto idDesconhecido = [&](int id) {
      g_dbus_method_invocation_return_error(chamada, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "item %d desconhecido", id);
    };
    if (metodo == "GetLayout") {
      gint32 pai = 0, profundidade = 0;
      GVariant* nomes = nullptr;
      g_variant_get(args, "(ii@as)", &pai, &profundidade, &nomes);
      const auto filtro = dbusmenu::Filtro::De(nomes);
      g_variant_unref(nomes);
      std::unique_lock t(mu_);
      if (pai < 0 || static_cast<std::size_t>(pai) >= nos_.size()) {
        t.unlock();
        return idDesconhecido(pai);
      }
      GVariant* r = g_variant_new("(u@(ia{sv}av))", revisao_, layout(pai, profundidade, filtro));
      t.unlock();
      return g_dbus_method_invocation_return_value(chamada, r);
    }
    if (metodo == "GetGroupProperties") {
      GVariant* ids = nullptr;
      GVariant* nomes = nullptr;
      g_variant_get(args, "(@ai@as)", &ids, &nomes);
      const auto filtro = dbusmenu::Filtro::De(nomes);
      const auto lista = dbusmenu::inteirosDe(ids);
      // Each item once, in id order: a list that repeats ids must not buy a
      // reply larger than the menu (each entry carries an icon), which the
      // bus would answer by dropping the connection. An empty list asks for all.
      std::vector<bool> pedido(tamanho(), lista.empty());
      for (std::int32_t id : lista)
        if (id >= 0 && static_cast<std::size_t>(id) < pedido.size())
          pedido[static_cast<std::size_t>(id)] = true;
      g_variant_unref(ids);
      g_variant_unref(nomes);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      {
        std::lock_guard t(mu_);
        for (std::size_t id = 0; id < pedido.size(); ++id)
          if (pedido[id])
            g_variant_builder_add(&b, "(i@a{sv})", static_cast<gint32>(id),
                                  propriedades(static_cast<int>(id), nos_[id], filtro));
      }
      return g_dbus_method_invocation_return_value(
          chamada, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
    }
    if (metodo == "GetProperty") {
      gint32 id = 0;
      const gchar* nome = nullptr;
      g_variant_get(args, "(i&s)", &id, &nome);
      GVariant* valor = nullptr;
      {
        std::lock_guard t(mu_);
        if (id >= 0 && static_cast<std::size_t>(id) < nos_.size()) {
          auto filtro = dbusmenu::Filtro::Nenhuma();
          filtro.Incluir(nome);
          GVariant* ps =
              g_variant_ref_sink(propriedades(id, nos_[static_cast<std::size_t>(id)], filtro));
          valor = g_variant_lookup_value(ps, nome, nullptr);
          g_variant_unref(ps);
        }
      }
      if (valor == nullptr)
        return g_dbus_method_invocation_return_error(chamada, G_DBUS_ERROR,
                                                     G_DBUS_ERROR_INVALID_ARGS,
                                                     "item %d sem a propriedade %s", id, nome);
      GVariant* r = g_variant_new("(v)", valor);
      g_variant_unref(valor);
      return g_dbus_method_invocation_return_value(chamada, r);
    }
    if (metodo == "Event") {
      gint32 id = 0;
      const gchar* evento = nullptr;
      g_variant_get(args, "(i&svu)", &id, &evento, nullptr, nullptr);
      if (std::string_view(evento) == "clicked" ? !clique(id) : !existe(id))
        return idDesconhecido(id);
      return g_dbus_method_invocation_return_value(chamada, nullptr);
    }
    if (metodo == "EventGroup") {
      // Unknown ids are reported, each once and no more than the menu has
      // items; a click counts once per item, however often it is repeated.
      const std::size_t n = tamanho();
      dbusmenu::IdsDistintos erros(n);
      std::vector<bool> clicado(n);
      GVariantIter* it = nullptr;
      g_variant_get(args, "(a(isvu))", &it);
      gint32 id = 0;
      const gchar* evento = nullptr;
      while (g_variant_iter_next(it, "(i&svu)", &id, &evento, nullptr, nullptr)) {
        if (id < 0 || static_cast<std::size_t>(id) >= n) {
          erros.Anotar(id);
        } else if (std::string_view(evento) == "clicked" &&
                   !clicado[static_cast<std::size_t>(id)]) {
          clicado[static_cast<std::size_t>(id)] = true;
          if (!clique(id)) erros.Anotar(id);
        }
      }
      g_variant_iter_free(it);
      return g_dbus_method_invocation_return_value(chamada,
                                                   g_variant_new("(@ai)", erros.Variant()));
    }
    if (metodo == "AboutToShow") {
      gint32 id = 0;
      g_variant_get(args, "(i)", &id);
      if (!existe(id)) return idDesconhecido(id);
      return g_dbus_method_invocation_return_value(chamada, g_variant_new("(b)", FALSE));
    }
    // AboutToShowGroup
    GVariant* ids = nullptr;
    g_variant_get(args, "(@ai)", &ids);
    const std::size_t n = tamanho();
    dbusmenu::IdsDistintos erros(n);
    for (std::int32_t id : dbusmenu::inteirosDe(ids))
      if (id < 0 || static_cast<std::size_t>(id) >= n) erros.Anotar(id);
    g_variant_unref(ids);
    g_dbus_method_invocation_return_value(
        chamada, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                               erros.Variant()));
  }

  const Opcoes opcoes_;
  GDBusNodeInfo* info_ = nullptr;

  mutable std::mutex mu_;
  // Guarded by mu_: the model, what changed since the last emission, the waiters.
  std::vector<No> nos_;                            // by id; 0 is the root
  std::vector<std::unique_ptr<ItemLinux>> itens_;  // by id; null for the root and separators
  std::vector<Pixmap> pixmaps_;
  std::string dica_;
  std::uint32_t revisao_ = 1;
  std::optional<std::string> semIcone_;
  bool saiu_ = false;
  std::vector<Espera*> esperas_;
  bool emissaoAgendada_ = false;
  std::optional<int> paiMudado_;
  std::map<int, std::set<std::string>> propsMudadas_;
  bool novoIcone_ = false;
  bool novaDica_ = false;
  std::condition_variable acordar_;

  // Loop thread only.
  std::function<void()> funcaoPronto_;
  std::thread pronto_;
  bool prontoIniciado_ = false;
  GDBusConnection* conexao_ = nullptr;
  GCancellable* cancelar_ = nullptr;
  gulong sinalFechada_ = 0;
  guint registroItem_ = 0;
  guint registroMenu_ = 0;
  guint donoNome_ = 0;
  guint vigiaWatcher_ = 0;
  std::string nome_;
  bool nomeDecidido_ = false;      // the name was obtained or refused
  bool nomeProprio_ = false;       // we hold nome_
  bool watcherVisto_ = false;      // a watcher owns its name now
  bool watcherRespondeu_ = false;  // the first appeared/vanished came

  friend class ItemLinux;
};

void ItemLinux::DefinirIcone(std::string_view ico) {
  if (auto imagens = ico::Ler(ico); !imagens || imagens->empty()) {
    return dono_.avisar(
        fmt::format("ícone de item inválido: {}",
                    imagens ? std::string("nenhuma imagem") : imagens.error().mensagem()));
  }
  dono_.mudar(id_, "icon-data", [&](No& n) {
    n.iconeIco = ico;
    n.iconePng.clear();
    return true;
  });
}

void ItemLinux::Desabilitar() {
  dono_.mudar(id_, "enabled", [](No& n) { return std::exchange(n.habilitado, false); });
}

void ItemLinux::DefinirTitulo(std::string_view titulo) {
  dono_.mudar(id_, "label", [&](No& n) {
    if (n.titulo == titulo) return false;
    n.titulo = titulo;
    return true;
  });
}

void ItemLinux::Marcar() {
  dono_.mudar(id_, "toggle-state",
              [](No& n) { return n.caixa && !std::exchange(n.marcado, true); });
}

void ItemLinux::Desmarcar() {
  dono_.mudar(id_, "toggle-state",
              [](No& n) { return n.caixa && std::exchange(n.marcado, false); });
}

Item& ItemLinux::AdicionarSubitem(std::string_view titulo, std::string_view dica) {
  return dono_.novo(id_, titulo, dica, false, false);
}

}  // namespace

std::unique_ptr<Bandeja> DoSistema(Opcoes opcoes) {
  return std::make_unique<BandejaLinux>(std::move(opcoes));
}

}  // namespace orvalis::platform::tray
