// The tray over Shell_NotifyIconW. The agent's calls, from any thread, change
// a model of the icon and menu kept under a lock and post a message to the
// hidden window; the window's thread (the one in Executar) turns the model
// into the HMENU, the HICON and the bitmaps, which only it touches.
#include <windows.h>
// After windows.h, which they build on.
#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/dono.hpp"
#include "platform/tray/tray.hpp"
#include "platform/base/erro_windows.hpp"
#include "platform/base/texto_windows.hpp"

namespace orvalis::platform::tray {

namespace {

constexpr wchar_t kClasse[] = L"OrvalisAssinador.Bandeja";
constexpr UINT kIdIcone = 1;
// Private messages to the hidden window.
constexpr UINT kMsgIcone = WM_APP + 1;        // the notification icon's events
constexpr UINT kMsgSincronizar = WM_APP + 2;  // the model changed
constexpr UINT kMsgSair = WM_APP + 3;         // Sair was called

using Icone = core::Dono<std::remove_pointer_t<HICON>, DestroyIcon>;
using Bitmap = core::Dono<std::remove_pointer_t<HBITMAP>, DeleteObject>;
using Menu = core::Dono<std::remove_pointer_t<HMENU>, DestroyMenu>;
using Dc = core::Dono<std::remove_pointer_t<HDC>, DeleteDC>;

// ---------------------------------------------------------------------------
// ICO bytes to icons and menu bitmaps.

template <typename T>
T lerLE(std::string_view dados, std::size_t pos) {
  // Windows runs little-endian only, as ICO files are stored.
  T v;
  std::memcpy(&v, dados.data() + pos, sizeof v);
  return v;
}

// The icon of `ico` best suited to `lado` × `lado` pixels, scaled to it.
core::Resultado<Icone> iconeDeIco(std::string_view ico, int lado) {
  constexpr std::size_t kCabecalho = 6;
  constexpr std::size_t kEntradaArquivo = 16;
  constexpr std::size_t kEntradaRecurso = 14;
  if (ico.size() < kCabecalho || lerLE<WORD>(ico, 0) != 0 || lerLE<WORD>(ico, 2) != 1) {
    return core::falha("não é um arquivo ICO");
  }
  const std::size_t n = lerLE<WORD>(ico, 4);
  if (n == 0 || ico.size() < kCabecalho + n * kEntradaArquivo) {
    return core::falha("diretório do ICO truncado");
  }
  // LookupIconIdFromDirectoryEx reads the directory as a resource stores it
  // (RT_GROUP_ICON): the file's entries with a 16-bit identifier in place of
  // the 32-bit offset. The identifier given here is the entry's index plus one.
  std::vector<BYTE> diretorio(kCabecalho + n * kEntradaRecurso);
  std::memcpy(diretorio.data(), ico.data(), kCabecalho);
  for (std::size_t i = 0; i < n; ++i) {
    BYTE* e = diretorio.data() + kCabecalho + i * kEntradaRecurso;
    std::memcpy(e, ico.data() + kCabecalho + i * kEntradaArquivo, 12);
    const WORD id = static_cast<WORD>(i + 1);
    std::memcpy(e + 12, &id, sizeof id);
  }
  const int id = LookupIconIdFromDirectoryEx(diretorio.data(), TRUE, lado, lado, LR_DEFAULTCOLOR);
  if (id < 1 || static_cast<std::size_t>(id) > n) return core::falha("nenhuma imagem no ICO serve");
  const std::size_t entrada = kCabecalho + static_cast<std::size_t>(id - 1) * kEntradaArquivo;
  const DWORD tamanho = lerLE<DWORD>(ico, entrada + 8);
  const DWORD inicio = lerLE<DWORD>(ico, entrada + 12);
  if (tamanho == 0 || inicio > ico.size() || tamanho > ico.size() - inicio) {
    return core::falha("imagem fora do arquivo ICO");
  }
  // The call takes a non-const pointer; it gets a copy of the one image.
  std::vector<BYTE> imagem(ico.begin() + inicio, ico.begin() + inicio + tamanho);
  const HICON h = CreateIconFromResourceEx(imagem.data(), tamanho, TRUE, 0x00030000, lado, lado,
                                           LR_DEFAULTCOLOR);
  if (h == nullptr) return std::unexpected(deWindows(GetLastError(), "CreateIconFromResourceEx"));
  return Icone(h);
}

// The icon as a 32-bit DIB section with premultiplied alpha, the form menus
// draw with its transparency (MENUITEMINFOW::hbmpItem).
core::Resultado<Bitmap> bitmapDeIcone(HICON icone) {
  ICONINFO info{};
  if (!GetIconInfo(icone, &info)) return std::unexpected(deWindows(GetLastError(), "GetIconInfo"));
  const Bitmap cor(info.hbmColor);
  const Bitmap mascara(info.hbmMask);
  if (!cor) return core::falha("ícone monocromático");
  BITMAP bm{};
  if (GetObjectW(cor.get(), sizeof bm, &bm) != static_cast<int>(sizeof bm) || bm.bmWidth <= 0 ||
      bm.bmHeight <= 0) {
    return core::falha("bitmap do ícone ilegível");
  }
  const int largura = bm.bmWidth;
  const int altura = bm.bmHeight;
  const auto total = static_cast<std::size_t>(largura) * static_cast<std::size_t>(altura);

  BITMAPINFO bi{};
  const auto formato = [&] {
    bi = {};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = largura;
    bi.bmiHeader.biHeight = -altura;  // top-down
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
  };
  const Dc dc(CreateCompatibleDC(nullptr));
  if (!dc) return std::unexpected(deWindows(GetLastError(), "CreateCompatibleDC"));
  std::vector<std::uint32_t> pixels(total);
  std::vector<std::uint32_t> fundo(total);
  formato();
  if (GetDIBits(dc.get(), cor.get(), 0, static_cast<UINT>(altura), pixels.data(), &bi,
                DIB_RGB_COLORS) != altura) {
    return core::falha("GetDIBits do ícone falhou");
  }
  formato();
  const bool temMascara =
      mascara && GetDIBits(dc.get(), mascara.get(), 0, static_cast<UINT>(altura), fundo.data(), &bi,
                           DIB_RGB_COLORS) == altura;
  // Icons without an alpha channel take their transparency from the mask,
  // whose set bits mark the transparent pixels.
  const bool temAlfa =
      std::any_of(pixels.begin(), pixels.end(), [](std::uint32_t p) { return (p >> 24) != 0; });
  for (std::size_t i = 0; i < total; ++i) {
    const std::uint32_t p = pixels[i];
    std::uint32_t a = 0xFF;
    if (temAlfa) {
      a = p >> 24;
    } else if (temMascara && (fundo[i] & 0xFFFFFF) != 0) {
      a = 0;
    }
    const auto mult = [a](std::uint32_t c) { return (c * a + 127) / 255; };
    pixels[i] =
        (a << 24) | (mult((p >> 16) & 0xFF) << 16) | (mult((p >> 8) & 0xFF) << 8) | mult(p & 0xFF);
  }
  formato();
  void* bits = nullptr;
  Bitmap dib(CreateDIBSection(dc.get(), &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!dib || bits == nullptr) {
    return std::unexpected(deWindows(GetLastError(), "CreateDIBSection"));
  }
  std::memcpy(bits, pixels.data(), total * sizeof(std::uint32_t));
  return dib;
}

// The small icon size of the system: the notification area's and the menus'.
int ladoPequeno() { return GetSystemMetrics(SM_CXSMICON); }

core::Resultado<Bitmap> bitmapDeIco(std::string_view ico) {
  auto icone = iconeDeIco(ico, ladoPequeno());
  if (!icone) return std::unexpected(icone.error());
  return bitmapDeIcone(icone->get());
}

// A title as menu text: "&" would otherwise mark the next letter as the
// item's access key and vanish.
std::wstring rotulo(std::wstring_view titulo) {
  std::wstring r;
  r.reserve(titulo.size());
  for (const wchar_t c : titulo) {
    if (c == L'&') r.push_back(L'&');
    r.push_back(c);
  }
  return r;
}

// The tooltip as szTip holds it: at most 127 UTF-16 units, a surrogate pair
// never cut in half.
std::wstring dicaCurta(std::wstring dica) {
  constexpr std::size_t kMaximo = sizeof(NOTIFYICONDATAW::szTip) / sizeof(wchar_t) - 1;
  if (dica.size() > kMaximo) {
    dica.resize(kMaximo);
    if (IS_HIGH_SURROGATE(dica.back())) dica.pop_back();
  }
  return dica;
}

// An open menu shows a changed item only once it is painted again. Popup
// menus are windows of the thread that tracks them, of class "#32768".
BOOL CALLBACK repintarSeMenu(HWND janela, LPARAM) {
  wchar_t classe[8] = {};
  if (GetClassNameW(janela, classe, static_cast<int>(std::size(classe))) == 6 &&
      std::wstring_view(classe) == L"#32768") {
    InvalidateRect(janela, nullptr, TRUE);
  }
  return TRUE;
}

// ---------------------------------------------------------------------------
// The model and its copy for the window's thread.

// One menu entry as the agent last set it, copied out of the model.
struct Estado {
  bool separador = false;
  UINT id = 0;
  std::wstring titulo;
  bool marcado = false;
  bool desabilitado = false;
  std::shared_ptr<const std::string> ico;
  std::vector<Estado> subitens;
};

// What the window's thread has put into an HMENU for one entry.
struct Vista {
  HMENU submenu = nullptr;                 // owned by the menu it hangs from
  std::shared_ptr<const std::string> ico;  // the bytes `bitmap` was made from
  Bitmap bitmap;                           // kept alive while the menu shows it
  std::vector<Vista> subitens;
};

class BandejaWindows;

class ItemWindows final : public Item {
 public:
  ItemWindows(BandejaWindows& dono, UINT id, std::wstring titulo, bool caixa, bool marcado)
      : dono_(dono), id_(id), caixa_(caixa), titulo_(std::move(titulo)), marcado_(marcado) {}
  ItemWindows(const ItemWindows&) = delete;
  ItemWindows& operator=(const ItemWindows&) = delete;

  void DefinirIcone(std::string_view ico) override;
  void Desabilitar() override;
  void DefinirTitulo(std::string_view titulo) override;
  void Marcar() override;
  void Desmarcar() override;
  Item& AdicionarSubitem(std::string_view titulo, std::string_view dica) override;

 private:
  friend class BandejaWindows;

  BandejaWindows& dono_;
  const UINT id_;
  const bool caixa_;
  // Guarded by the Bandeja's mutex_.
  std::wstring titulo_;
  bool marcado_;
  bool desabilitado_ = false;
  std::shared_ptr<const std::string> ico_;
  std::vector<std::unique_ptr<ItemWindows>> subitens_;
};

class BandejaWindows final : public Bandeja {
 public:
  explicit BandejaWindows(Opcoes opcoes) : opcoes_(std::move(opcoes)) {}
  BandejaWindows(const BandejaWindows&) = delete;
  BandejaWindows& operator=(const BandejaWindows&) = delete;

  void Executar(std::function<void()> pronto, std::function<void()> saida) override {
    saida_ = std::move(saida);
    DWORD codigo = ERROR_SUCCESS;
    janela_ = criarJanela(codigo);
    if (janela_ == nullptr) {
      // Without a window there is no loop to run and nothing to wait for:
      // the agent ends the way it does after Sair.
      {
        std::lock_guard trava(mutex_);
        semIcone_ = core::envolver("criar janela da bandeja", deWindows(codigo, "CreateWindowExW"))
                        .mensagem();
      }
      encerrarEsperas();
      executarSaida();
      return;
    }
    // Sent by Explorer to every top-level window when the taskbar is
    // (re)created, after a crash or a change of display scale.
    taskbarCriada_ = RegisterWindowMessageW(L"TaskbarCreated");
    menu_.reset(CreatePopupMenu());
    estilizar(menu_.get());
    {
      std::lock_guard trava(mutex_);
      hwnd_ = janela_;
      if (sairPedido_) PostMessageW(hwnd_, kMsgSair, 0, 0);
    }
    sincronizar();
    adicionarIcone();

    std::thread tarefa;
    if (pronto) tarefa = std::thread(std::move(pronto));
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // The loop can only fail with the window still there; its destruction
    // still runs the exit step.
    if (janela_ != nullptr) DestroyWindow(janela_);
    if (tarefa.joinable()) tarefa.join();
  }

  std::optional<std::string> SemIcone() const override {
    std::lock_guard trava(mutex_);
    return semIcone_;
  }

  void DefinirIcone(std::string_view ico) override {
    auto bytes = std::make_shared<const std::string>(ico);
    alterar([&] { ico_ = std::move(bytes); });
  }

  void DefinirDica(std::string_view dica) override {
    std::wstring texto = dicaCurta(paraUtf16(dica));
    alterar([&] { dica_ = std::move(texto); });
  }

  Item& AdicionarItem(std::string_view titulo, std::string_view /*dica*/) override {
    return adicionar(entradas_, titulo, false, false);
  }

  Item& AdicionarCaixa(std::string_view titulo, std::string_view /*dica*/, bool marcado) override {
    return adicionar(entradas_, titulo, true, marcado);
  }

  void AdicionarSeparador() override {
    alterar([&] { entradas_.push_back(nullptr); });
  }

  Item* EsperarClique(std::span<Item* const> itens) override {
    Espera espera{itens, nullptr};
    std::unique_lock trava(cliquesMutex_);
    if (encerrado_) return nullptr;
    esperas_.push_back(&espera);
    cliques_.wait(trava, [&] { return espera.clicado != nullptr || encerrado_; });
    std::erase(esperas_, &espera);
    return encerrado_ ? nullptr : espera.clicado;
  }

  void Sair() override {
    {
      std::lock_guard trava(mutex_);
      if (sairPedido_) return;
      sairPedido_ = true;
      if (hwnd_ != nullptr) PostMessageW(hwnd_, kMsgSair, 0, 0);
    }
    encerrarEsperas();
  }

  // Applies `mudanca` to the model under the lock and has the window's
  // thread show it.
  template <typename F>
  void alterar(F&& mudanca) {
    std::lock_guard trava(mutex_);
    mudanca();
    // One pending message is enough: its handler reads the whole model.
    if (hwnd_ != nullptr && !sincronizacaoPedida_) {
      sincronizacaoPedida_ = PostMessageW(hwnd_, kMsgSincronizar, 0, 0) != FALSE;
    }
  }

  ItemWindows& adicionar(std::vector<std::unique_ptr<ItemWindows>>& lista, std::string_view titulo,
                         bool caixa, bool marcado) {
    std::wstring texto = paraUtf16(titulo);
    ItemWindows* item = nullptr;
    alterar([&] {
      // Command identifiers start at 1: TrackPopupMenu's 0 means "nothing chosen".
      const auto id = static_cast<UINT>(todos_.size() + 1);
      lista.push_back(std::make_unique<ItemWindows>(*this, id, std::move(texto), caixa, marcado));
      item = lista.back().get();
      todos_.push_back(item);
    });
    return *item;
  }

 private:
  struct Espera {
    std::span<Item* const> itens;
    Item* clicado;
  };

  static LRESULT CALLBACK procedimento(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_NCCREATE) {
      const auto* cria = reinterpret_cast<const CREATESTRUCTW*>(l);
      SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cria->lpCreateParams));
    }
    auto* self = reinterpret_cast<BandejaWindows*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(h, msg, w, l);
    return self->tratar(h, msg, w, l);
  }

  HWND criarJanela(DWORD& codigo) {
    static const auto classe = [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = &BandejaWindows::procedimento;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = kClasse;
      const ATOM atomo = RegisterClassExW(&wc);
      return std::pair<ATOM, DWORD>(atomo, atomo == 0 ? GetLastError() : ERROR_SUCCESS);
    }();
    if (classe.first == 0) {
      codigo = classe.second;
      return nullptr;
    }
    // A real top-level window, never shown, rather than a message-only one:
    // only top-level windows get the TaskbarCreated broadcast and the
    // end-of-session messages.
    const HWND h = CreateWindowExW(0, kClasse, L"Assinador Orvalis", WS_OVERLAPPED, 0, 0, 0, 0,
                                   nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (h == nullptr) codigo = GetLastError();
    return h;
  }

  LRESULT tratar(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (taskbarCriada_ != 0 && msg == taskbarCriada_) {
      // The old taskbar took the icon with it; the scale may have changed too.
      iconeAdicionado_ = false;
      recarregarIcone();
      adicionarIcone();
      return 0;
    }
    switch (msg) {
      case kMsgIcone:
        switch (LOWORD(l)) {
          case WM_CONTEXTMENU:  // right click, or the menu key
          case NIN_SELECT:      // left click
          case NIN_KEYSELECT:   // Enter or space on the focused icon
            mostrarMenu(GET_X_LPARAM(w), GET_Y_LPARAM(w));
            break;
          default:
            break;
        }
        return 0;
      case kMsgSincronizar:
        sincronizar();
        return 0;
      case kMsgSair:
        fechar();
        return 0;
      case WM_CLOSE:
        // From outside (taskkill without /f, an installer): the same as Sair.
        Sair();
        return 0;
      case WM_QUERYENDSESSION:
        return TRUE;
      case WM_ENDSESSION:
        if (w != FALSE) {
          // Windows may end the process as soon as this handler returns.
          removerIcone();
          executarSaida();
          Sair();
        }
        return 0;
      case WM_DESTROY:
        aoDestruir();
        return 0;
      default:
        return DefWindowProcW(h, msg, w, l);
    }
  }

  // The window is going: the icon first, then the exit step, then the loop.
  void aoDestruir() {
    {
      std::lock_guard trava(mutex_);
      hwnd_ = nullptr;
    }
    removerIcone();
    encerrarEsperas();
    executarSaida();
    // The menus before the bitmaps they show.
    menu_.reset();
    vistas_.clear();
    icone_.reset();
    janela_ = nullptr;
    PostQuitMessage(0);
  }

  void executarSaida() {
    if (saidaFeita_) return;
    saidaFeita_ = true;
    if (saida_) saida_();
  }

  void encerrarEsperas() {
    {
      std::lock_guard trava(cliquesMutex_);
      encerrado_ = true;
    }
    cliques_.notify_all();
  }

  void avisar(std::string_view texto) const {
    if (opcoes_.avisar) opcoes_.avisar(texto);
  }

  // -- The notification icon (window thread only).

  NOTIFYICONDATAW dadosIcone(UINT campos) const {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = janela_;
    d.uID = kIdIcone;
    d.uFlags = campos;
    d.uCallbackMessage = kMsgIcone;
    d.hIcon = icone_.get();
    const std::size_t n = std::min(dicaAplicada_.size(), std::size(d.szTip) - 1);
    std::copy_n(dicaAplicada_.begin(), n, d.szTip);
    return d;
  }

  void adicionarIcone() {
    NOTIFYICONDATAW d = dadosIcone(NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP | (icone_ ? NIF_ICON : 0));
    bool ok = Shell_NotifyIconW(NIM_ADD, &d) != FALSE;
    // A busy taskbar can time out the call and still add the icon.
    if (!ok) ok = Shell_NotifyIconW(NIM_MODIFY, &d) != FALSE;
    if (ok) {
      d.uVersion = NOTIFYICON_VERSION_4;
      Shell_NotifyIconW(NIM_SETVERSION, &d);
    }
    iconeAdicionado_ = ok;
    std::lock_guard trava(mutex_);
    // When the taskbar is not there yet (an early start at sign-in), the icon
    // comes with its TaskbarCreated broadcast.
    if (ok) {
      semIcone_.reset();
    } else {
      semIcone_ = "a área de notificação não aceitou o ícone";
    }
  }

  void removerIcone() {
    if (!iconeAdicionado_) return;
    NOTIFYICONDATAW d = dadosIcone(0);
    Shell_NotifyIconW(NIM_DELETE, &d);
    iconeAdicionado_ = false;
  }

  // Makes the icon again at the current small-icon size.
  void recarregarIcone() {
    if (!icoAplicado_) return;
    if (auto novo = iconeDeIco(*icoAplicado_, ladoPequeno())) icone_ = std::move(*novo);
  }

  // -- The model shown (window thread only).

  Estado estadoDe(const ItemWindows* item) const {
    Estado e;
    if (item == nullptr) {
      e.separador = true;
      return e;
    }
    e.id = item->id_;
    e.titulo = rotulo(item->titulo_);
    e.marcado = item->marcado_;
    e.desabilitado = item->desabilitado_;
    e.ico = item->ico_;
    for (const auto& s : item->subitens_) e.subitens.push_back(estadoDe(s.get()));
    return e;
  }

  void sincronizar() {
    std::shared_ptr<const std::string> ico;
    std::wstring dica;
    std::vector<Estado> estados;
    {
      std::lock_guard trava(mutex_);
      sincronizacaoPedida_ = false;
      ico = ico_;
      dica = dica_;
      for (const auto& e : entradas_) estados.push_back(estadoDe(e.get()));
    }
    UINT mudou = 0;
    if (ico && ico != icoAplicado_) {
      icoAplicado_ = ico;
      if (auto novo = iconeDeIco(*ico, ladoPequeno())) {
        icone_ = std::move(*novo);
        mudou |= NIF_ICON;
      } else {
        avisar(core::envolver("ícone da bandeja", novo.error()).mensagem());
      }
    }
    if (dica != dicaAplicada_) {
      dicaAplicada_ = std::move(dica);
      mudou |= NIF_TIP | NIF_SHOWTIP;
    }
    // The shell keeps its own copy of the icon, so the old one may go now.
    if (mudou != 0 && iconeAdicionado_) {
      NOTIFYICONDATAW d = dadosIcone(mudou);
      Shell_NotifyIconW(NIM_MODIFY, &d);
    }
    if (menu_) aplicar(menu_.get(), estados, vistas_);
    if (menuAberto_) EnumThreadWindows(GetCurrentThreadId(), &repintarSeMenu, 0);
  }

  // One column for the tick and the picture: no item here has both.
  static void estilizar(HMENU menu) {
    if (menu == nullptr) return;
    MENUINFO mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIM_STYLE;
    mi.dwStyle = MNS_CHECKORBMP;
    SetMenuInfo(menu, &mi);
  }

  // Brings `menu` in line with `estados`. Entries are only ever appended and
  // keep their kind, so position i of the menu is entry i of the model.
  void aplicar(HMENU menu, const std::vector<Estado>& estados, std::vector<Vista>& vistas) {
    for (std::size_t i = 0; i < estados.size(); ++i) {
      const Estado& e = estados[i];
      const bool nova = i >= vistas.size();
      if (nova) vistas.emplace_back();
      Vista& v = vistas[i];
      const auto posicao = static_cast<UINT>(i);
      MENUITEMINFOW mii{};
      mii.cbSize = sizeof mii;
      if (e.separador) {
        if (nova) {
          mii.fMask = MIIM_FTYPE;
          mii.fType = MFT_SEPARATOR;
          if (!InsertMenuItemW(menu, posicao, TRUE, &mii)) {
            vistas.pop_back();  // tried again at the next change
            return;
          }
        }
        continue;
      }
      // A submenu made now belongs to this function until the menu takes it.
      Menu submenuNovo;
      HMENU submenu = v.submenu;
      if (!e.subitens.empty() && submenu == nullptr) {
        submenuNovo.reset(CreatePopupMenu());
        submenu = submenuNovo.get();
        estilizar(submenu);
      }
      if (submenu != nullptr) aplicar(submenu, e.subitens, v.subitens);

      Bitmap bitmapNovo;
      const bool trocarBitmap = e.ico != v.ico;
      if (trocarBitmap && e.ico) {
        auto bitmap = bitmapDeIco(*e.ico);
        if (bitmap) {
          bitmapNovo = std::move(*bitmap);
        } else {
          avisar(core::envolver(fmt::format("ícone do item {}", deUtf16(e.titulo)), bitmap.error())
                     .mensagem());
        }
      }

      std::wstring texto = e.titulo;
      mii.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STRING | MIIM_STATE | MIIM_SUBMENU | MIIM_BITMAP;
      mii.fType = MFT_STRING;
      mii.wID = e.id;
      mii.dwTypeData = texto.data();
      mii.fState =
          (e.marcado ? MFS_CHECKED : MFS_UNCHECKED) | (e.desabilitado ? MFS_DISABLED : MFS_ENABLED);
      mii.hSubMenu = submenu;
      mii.hbmpItem = trocarBitmap ? bitmapNovo.get() : v.bitmap.get();
      const bool ok = nova ? InsertMenuItemW(menu, posicao, TRUE, &mii) != FALSE
                           : SetMenuItemInfoW(menu, posicao, TRUE, &mii) != FALSE;
      if (!ok) {
        // Left for the next change to try again; later entries wait too, as
        // positions must match. A submenu made just now went with its entries.
        if (submenuNovo) v.subitens.clear();
        if (nova) vistas.pop_back();
        return;
      }
      if (submenuNovo) v.submenu = submenuNovo.release();
      // The bitmap the menu showed before goes only once it shows the new one.
      if (trocarBitmap) {
        v.bitmap = std::move(bitmapNovo);
        v.ico = e.ico;
      }
    }
  }

  // -- The popup menu (window thread only).

  void mostrarMenu(int x, int y) {
    if (menuAberto_ || !menu_) return;
    sincronizar();
    menuAberto_ = true;
    // The usual dance: without the foreground the menu would not close on a
    // click elsewhere, and without the WM_NULL after it the next click on the
    // icon could be lost.
    SetForegroundWindow(janela_);
    const UINT alinhamento =
        GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    const int comando = TrackPopupMenu(
        menu_.get(), TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | alinhamento,
        x, y, 0, janela_, nullptr);
    PostMessageW(janela_, WM_NULL, 0, 0);
    menuAberto_ = false;
    if (fecharAposMenu_) {
      fechar();
      return;
    }
    if (comando > 0) entregarClique(static_cast<UINT>(comando));
  }

  // Hands a chosen command to one caller waiting on its item, if any.
  void entregarClique(UINT id) {
    Item* item = nullptr;
    {
      std::lock_guard trava(mutex_);
      if (id >= 1 && id <= todos_.size()) {
        ItemWindows* i = todos_[id - 1];
        // The menu may have shown an older state; the model decides.
        if (!i->desabilitado_ && i->subitens_.empty()) item = i;
      }
    }
    if (item == nullptr) return;
    {
      std::lock_guard trava(cliquesMutex_);
      const auto espera = std::find_if(esperas_.begin(), esperas_.end(), [&](const Espera* e) {
        return e->clicado == nullptr &&
               std::find(e->itens.begin(), e->itens.end(), item) != e->itens.end();
      });
      if (espera == esperas_.end()) return;  // nobody waits: dropped
      (*espera)->clicado = item;
      esperas_.erase(espera);
    }
    cliques_.notify_all();
  }

  void fechar() {
    if (janela_ == nullptr) return;
    // Destroying the window under an open menu would pull the menu from
    // under TrackPopupMenu; it is closed first and the window goes after.
    if (menuAberto_) {
      fecharAposMenu_ = true;
      EndMenu();
      return;
    }
    // Before the window, so no dead icon lingers until the pointer passes.
    removerIcone();
    DestroyWindow(janela_);
  }

  const Opcoes opcoes_;

  mutable std::mutex mutex_;
  // Guarded by mutex_: the model, and where to post its changes.
  std::vector<std::unique_ptr<ItemWindows>> entradas_;  // null: a separator
  std::vector<ItemWindows*> todos_;                     // by command identifier - 1
  std::shared_ptr<const std::string> ico_;
  std::wstring dica_;
  std::optional<std::string> semIcone_;
  HWND hwnd_ = nullptr;  // null before the window exists and once it is destroyed
  bool sincronizacaoPedida_ = false;
  bool sairPedido_ = false;

  std::mutex cliquesMutex_;
  // Guarded by cliquesMutex_: the callers waiting for a click.
  std::vector<Espera*> esperas_;
  bool encerrado_ = false;
  std::condition_variable cliques_;

  // The window's thread only.
  std::function<void()> saida_;
  bool saidaFeita_ = false;
  HWND janela_ = nullptr;
  UINT taskbarCriada_ = 0;
  Menu menu_;
  std::vector<Vista> vistas_;
  Icone icone_;
  std::shared_ptr<const std::string> icoAplicado_;
  std::wstring dicaAplicada_;
  bool iconeAdicionado_ = false;
  bool menuAberto_ = false;
  bool fecharAposMenu_ = false;
};

void ItemWindows::DefinirIcone(std::string_view ico) {
  auto bytes = std::make_shared<const std::string>(ico);
  dono_.alterar([&] { ico_ = std::move(bytes); });
}

void ItemWindows::Desabilitar() {
  dono_.alterar([&] { desabilitado_ = true; });
}

void ItemWindows::DefinirTitulo(std::string_view titulo) {
  std::wstring texto = paraUtf16(titulo);
  dono_.alterar([&] { titulo_ = std::move(texto); });
}

void ItemWindows::Marcar() {
  if (caixa_) dono_.alterar([&] { marcado_ = true; });
}

void ItemWindows::Desmarcar() {
  if (caixa_) dono_.alterar([&] { marcado_ = false; });
}

Item& ItemWindows::AdicionarSubitem(std::string_view titulo, std::string_view /*dica*/) {
  // Menus on Windows have no place for the hint; the titles say enough.
  return dono_.adicionar(subitens_, titulo, false, false);
}

}  // namespace

std::unique_ptr<Bandeja> DoSistema(Opcoes opcoes) {
  return std::make_unique<BandejaWindows>(std::move(opcoes));
}

}  // namespace orvalis::platform::tray
