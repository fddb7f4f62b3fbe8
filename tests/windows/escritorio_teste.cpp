// The Windows back ends of the desktop facilities, run under Wine: the
// single-instance guard, the wait for a process, opening addresses and folders
// (through the fake programs beside this one, which record their arguments),
// the message box, bringing a window forward and the tray with its menu,
// driven from a second thread as a user would: through the icon's messages and
// the keyboard of the open menu.
//
// Usage: escritorio_teste.exe <folder for the menu's picture>
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/winui/abertura.hpp"
#include "platform/tray/tray.hpp"
#include "platform/winui/dialogo.hpp"
#include "platform/singleinstance/singleinstance.hpp"
#include "platform/winui/janela.hpp"

using namespace orvalis::platform;
using namespace orvalis::platform::winui;
using namespace std::chrono_literals;

namespace {

int falhas = 0;

#define VERIFICAR(c)                                             \
  do {                                                           \
    if (!(c)) {                                                  \
      std::printf("FALHOU %s:%d: %s\n", __FILE__, __LINE__, #c); \
      ++falhas;                                                  \
    }                                                            \
    std::fflush(stdout);                                         \
  } while (0)

// Waits for a condition that another thread or process brings about; gives up
// after ten seconds so that a fault fails the check instead of hanging.
bool esperarAte(const std::function<bool()>& condicao) {
  const auto limite = std::chrono::steady_clock::now() + 10s;
  while (!condicao()) {
    if (std::chrono::steady_clock::now() > limite) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

HWND esperarJanela(const wchar_t* classe, const wchar_t* titulo) {
  HWND h = nullptr;
  esperarAte([&] { return (h = FindWindowW(classe, titulo)) != nullptr; });
  return h;
}

std::string utf8(std::wstring_view w) {
  std::string s(w.size() * 3, '\0');
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(),
                                    static_cast<int>(s.size()), nullptr, nullptr);
  s.resize(static_cast<std::size_t>(n));
  return s;
}

std::string lerArquivo(const char* caminho) {
  std::ifstream f(caminho, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// An ICO file with 16- and 32-pixel 32-bit images: the left half red at half
// opacity, the right half opaque green.
std::string icoDeTeste() {
  std::string out;
  const auto w16 = [&](std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
  const auto w32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  const int lados[] = {16, 32};
  std::vector<std::string> imagens;
  for (const int l : lados) {
    std::string img;
    BITMAPINFOHEADER h{};
    h.biSize = sizeof h;
    h.biWidth = l;
    h.biHeight = 2 * l;  // the colour rows and the mask rows
    h.biPlanes = 1;
    h.biBitCount = 32;
    img.append(reinterpret_cast<const char*>(&h), sizeof h);
    for (int y = 0; y < l; ++y) {
      for (int x = 0; x < l; ++x) {
        const std::uint32_t p = x < l / 2 ? 0x80FF0000u : 0xFF00FF00u;
        img.append(reinterpret_cast<const char*>(&p), 4);
      }
    }
    img.append(static_cast<std::size_t>((l + 31) / 32 * 4 * l), '\0');
    imagens.push_back(img);
  }
  w16(0);
  w16(1);
  w16(static_cast<std::uint16_t>(imagens.size()));
  auto inicio = static_cast<std::uint32_t>(6 + 16 * imagens.size());
  for (std::size_t i = 0; i < imagens.size(); ++i) {
    out.push_back(static_cast<char>(lados[i]));
    out.push_back(static_cast<char>(lados[i]));
    out.append(2, '\0');
    w16(1);
    w16(32);
    w32(static_cast<std::uint32_t>(imagens[i].size()));
    w32(inicio);
    inicio += static_cast<std::uint32_t>(imagens[i].size());
  }
  for (const auto& i : imagens) out += i;
  return out;
}

// The window as a 24-bit BMP file, to be looked at.
void fotografar(HWND janela, const std::string& arquivo) {
  RECT r{};
  GetWindowRect(janela, &r);
  const int l = r.right - r.left, a = r.bottom - r.top;
  HDC tela = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(tela);
  BITMAPINFO bi{};
  bi.bmiHeader = {sizeof(BITMAPINFOHEADER), l, a, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(tela, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ antigo = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, l, a, tela, r.left, r.top, SRCCOPY);
  GdiFlush();
  const DWORD linha = static_cast<DWORD>((l * 3 + 3) & ~3);
  BITMAPFILEHEADER fh{};
  fh.bfType = 0x4D42;
  fh.bfOffBits = sizeof fh + sizeof(BITMAPINFOHEADER);
  fh.bfSize = fh.bfOffBits + linha * static_cast<DWORD>(a);
  std::ofstream f(arquivo, std::ios::binary);
  f.write(reinterpret_cast<const char*>(&fh), sizeof fh);
  f.write(reinterpret_cast<const char*>(&bi.bmiHeader), sizeof bi.bmiHeader);
  f.write(static_cast<const char*>(bits), linha * static_cast<DWORD>(a));
  SelectObject(mem, antigo);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, tela);
}

void testarGuarda() {
  singleinstance::Api& guarda = singleinstance::DoSistema();
  const auto primeira = guarda.TomarGuarda("Orvalis.Teste.Guarda");
  VERIFICAR(primeira && *primeira == singleinstance::Guarda::Tomada);
  // The first handle stays open for the life of the process, so the name is taken.
  const auto segunda = guarda.TomarGuarda("Orvalis.Teste.Guarda");
  VERIFICAR(segunda && *segunda == singleinstance::Guarda::OutraInstancia);
  // A backslash names a namespace that does not exist: an error, not a verdict.
  const auto invalida = guarda.TomarGuarda("sem\\namespace");
  VERIFICAR(!invalida && invalida.error().mensagem().starts_with("CreateMutexW Local\\sem"));
}

void testarEsperaDeProcesso() {
  singleinstance::Api& guarda = singleinstance::DoSistema();
  VERIFICAR(guarda.EsperarFimDoProcesso(0x7FFFFFF0u, 10ms));  // no such process
  VERIFICAR(!guarda.EsperarFimDoProcesso(GetCurrentProcessId(), 10ms));
  // A process that ends on its own: the system's rundll32 (this test's fake).
  wchar_t pasta[MAX_PATH];
  std::wstring linha(pasta, GetSystemDirectoryW(pasta, MAX_PATH));
  linha += L"\\rundll32.exe";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  VERIFICAR(CreateProcessW(linha.c_str(), linha.data(), nullptr, nullptr, FALSE, 0, nullptr,
                           nullptr, &si, &pi));
  VERIFICAR(guarda.EsperarFimDoProcesso(pi.dwProcessId, 10s));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

void testarAbertura() {
  // The system's copies, by their full names: fakes stand there in this
  // test's Wine prefix, and a planted copy beside the program must not run.
  wchar_t pasta[MAX_PATH];
  const std::string windows = utf8(std::wstring(pasta, GetWindowsDirectoryW(pasta, MAX_PATH)));
  const std::string sistema = utf8(std::wstring(pasta, GetSystemDirectoryW(pasta, MAX_PATH)));
  const std::string rundll32 = "\"" + sistema + "\\rundll32.exe\"";
  const std::string explorer = "\"" + windows + "\\explorer.exe\"";
  struct Caso {
    bool url;
    std::string argumento;
    std::string linha;  // the command line the program got
    std::string lido;   // program|argument|... as CommandLineToArgvW reads them
  };
  const Caso casos[] = {
      {true, "https://exemplo.com.br/a?b=1#c",
       rundll32 + " url.dll,FileProtocolHandler https://exemplo.com.br/a?b=1#c",
       "rundll32.exe|url.dll,FileProtocolHandler|https://exemplo.com.br/a?b=1#c|"},
      // Blanks, and backslashes before a quote and at the end.
      {true, "https://e.com/a b?x=\"1\\\"\\",
       rundll32 + " url.dll,FileProtocolHandler \"https://e.com/a b?x=\\\"1\\\\\\\"\\\\\"",
       "rundll32.exe|url.dll,FileProtocolHandler|https://e.com/a b?x=\"1\\\"\\|"},
      // Folders always quoted: explorer.exe reads a bare comma as a separator.
      {false, "C:\\a,b", explorer + " \"C:\\a,b\"", "explorer.exe|C:\\a,b|"},
      {false, "C:\\pasta com espaço\\logs\\", explorer + " \"C:\\pasta com espaço\\logs\\\\\"",
       "explorer.exe|C:\\pasta com espaço\\logs\\|"},
      {false, "", explorer + " \"\"", "explorer.exe||"},
  };
  for (const auto& c : casos) {
    DeleteFileW(L"argv.txt");
    const auto r = c.url ? abrirURL(c.argumento) : abrirPasta(c.argumento);
    VERIFICAR(r.has_value());
    VERIFICAR(
        esperarAte([] { return GetFileAttributesW(L"argv.txt") != INVALID_FILE_ATTRIBUTES; }));
    const std::string registrado = lerArquivo("argv.txt");
    if (registrado != c.linha + "\n" + c.lido)
      std::printf("  registrado: [%s]\n", registrado.c_str());
    VERIFICAR(registrado == c.linha + "\n" + c.lido);
  }
  VERIFICAR(GetFileAttributesW(L"plantado.txt") == INVALID_FILE_ATTRIBUTES);
  const auto nulo = abrirURL(std::string("a\0b", 3));
  VERIFICAR(!nulo && nulo.error().mensagem() == "iniciar rundll32: argumento com caractere nulo");
}

void testarMensagem() {
  struct Caso {
    std::string texto;
    std::wstring visto;
  };
  const Caso casos[] = {
      {"linha 1 — ok\nlinha 2", L"linha 1 — ok\nlinha 2"},
      // A zero character makes the text a null pointer: an empty box, never a cut one.
      {std::string("antes\0depois", 12), L""},
  };
  for (const auto& c : casos) {
    std::wstring visto = L"(nenhuma caixa)";
    LONG estilo = 0;
    std::thread usuario([&] {
      const HWND caixa = esperarJanela(L"#32770", L"Título ç");
      if (caixa == nullptr) return;
      wchar_t texto[256] = {};
      GetDlgItemTextW(caixa, 0xFFFF, texto, 256);  // the static control of the text
      visto = texto;
      estilo = GetWindowLongW(caixa, GWL_EXSTYLE);
      PostMessageW(caixa, WM_COMMAND, IDOK, 0);
    });
    mostrarMensagem("Título ç", c.texto);
    usuario.join();
    // Wine's box may keep "\r\n" where the text had "\n".
    std::wstring normal;
    for (const wchar_t ch : visto) {
      if (ch != L'\r') normal.push_back(ch);
    }
    if (normal != c.visto) std::printf("  visto: [%s]\n", utf8(visto).c_str());
    VERIFICAR(normal == c.visto);
    VERIFICAR((estilo & WS_EX_TOPMOST) == 0);
  }
}

void testarTrazerParaFrente() {
  trazerParaFrente(0);  // ignored
  const HWND w = CreateWindowExW(0, L"STATIC", L"janela", WS_OVERLAPPEDWINDOW, 10, 10, 200, 100,
                                 nullptr, nullptr, nullptr, nullptr);
  ShowWindow(w, SW_SHOWMINIMIZED);
  VERIFICAR(IsIconic(w));
  trazerParaFrente(reinterpret_cast<JanelaNativa>(w));
  VERIFICAR(!IsIconic(w) && IsWindowVisible(w));
  DestroyWindow(w);
}

// --- The tray.

constexpr UINT kMsgIcone = WM_APP + 1;  // as the back end registers it with the shell

struct Menu {
  HWND janela = nullptr;
  HMENU menu = nullptr;
};

// Opens the menu as a click on the icon does (`evento`: NIN_SELECT for the
// left button, WM_CONTEXTMENU for the right one).
Menu abrirMenu(HWND bandeja, WORD evento) {
  PostMessageW(bandeja, kMsgIcone, MAKEWPARAM(100, 400), MAKELPARAM(evento, 1));
  Menu m;
  m.janela = esperarJanela(L"#32768", nullptr);
  if (m.janela != nullptr) {
    m.menu = reinterpret_cast<HMENU>(SendMessageW(m.janela, 0x01E1 /* MN_GETHMENU */, 0, 0));
  }
  return m;
}

// Moves down `passos` selectable items and presses Enter; returns once the
// window's thread has handled the choice.
void escolher(HWND bandeja, const Menu& m, int passos) {
  for (int i = 0; i < passos; ++i) PostMessageW(m.janela, WM_KEYDOWN, VK_DOWN, 0);
  PostMessageW(m.janela, WM_KEYDOWN, VK_RETURN, 0);
  VERIFICAR(esperarAte([] { return FindWindowW(L"#32768", nullptr) == nullptr; }));
  // A sent message is handled only after the handler that ran the menu returns.
  SendMessageW(bandeja, WM_NULL, 0, 0);
}

// Chooses the item `passos` down until `chegou`: a click made before the
// waiting caller has started is dropped. Gives up (and quits, which releases
// the caller) after a while so that a fault fails instead of hanging.
void clicarAteChegar(tray::Bandeja& b, HWND bandeja, int passos, const std::atomic<bool>& chegou) {
  for (int tentativa = 0; !chegou; ++tentativa) {
    if (tentativa == 50) {
      VERIFICAR(chegou);
      b.Sair();
      return;
    }
    const Menu m = abrirMenu(bandeja, NIN_SELECT);
    escolher(bandeja, m, passos);
  }
}

std::wstring textoDoItem(HMENU menu, UINT posicao) {
  wchar_t b[256] = {};
  GetMenuStringW(menu, posicao, b, 256, MF_BYPOSITION);
  return b;
}

void testarBandeja(const std::string& pastaFotos) {
  const std::string ico = icoDeTeste();
  std::vector<std::string> avisos;
  auto b = tray::DoSistema({[&](std::string_view a) { avisos.emplace_back(a); }});
  tray::Item *status = nullptr, *config = nullptr, *caixa = nullptr, *sair = nullptr;
  std::atomic<int> saidas = 0;
  std::atomic<bool> prontoTerminou = false;
  std::optional<std::string> semIcone = "(não consultado)";
  std::thread usuario;

  b->Executar(
      [&] {
        semIcone = b->SemIcone();
        b->DefinirIcone(ico);
        b->DefinirDica("Assinador Orvalis — assinatura digital A1/A3");
        status = &b->AdicionarItem("Status: iniciando...", "Situação atual do agente");
        status->Desabilitar();
        status->DefinirIcone(ico);
        b->AdicionarSeparador();
        config = &b->AdicionarItem("Abrir configurações & mais", "Abre a janela");
        config->DefinirIcone(ico);
        caixa = &b->AdicionarCaixa("Iniciar com o Windows", "Abre ao entrar", true);
        tray::Item& ajuda = b->AdicionarItem("Ajuda", "Ajuda e suporte");
        ajuda.AdicionarSubitem("Sobre", "Informações").DefinirIcone("não é um ICO");
        b->AdicionarSeparador();
        sair = &b->AdicionarItem("Sair", "Encerra o agente");
        status->DefinirTitulo("Status: ativo");
        caixa->Desmarcar();

        usuario = std::thread([&] {
          const HWND h = esperarJanela(L"OrvalisAssinador.Bandeja", nullptr);
          VERIFICAR(h != nullptr);
          // The menu as the model says, after the changes made above.
          Menu m = abrirMenu(h, NIN_SELECT);
          VERIFICAR(m.menu != nullptr);
          if (m.menu == nullptr) {
            b->Sair();
            return;
          }
          VERIFICAR(GetMenuItemCount(m.menu) == 7);
          VERIFICAR(textoDoItem(m.menu, 0) == L"Status: ativo");
          VERIFICAR(GetMenuState(m.menu, 0, MF_BYPOSITION) & MF_GRAYED);
          VERIFICAR(GetMenuState(m.menu, 1, MF_BYPOSITION) & MF_SEPARATOR);
          // "&" shown as itself, not as an access key.
          VERIFICAR(textoDoItem(m.menu, 2) == L"Abrir configurações && mais");
          VERIFICAR(!(GetMenuState(m.menu, 3, MF_BYPOSITION) & MF_CHECKED));
          MENUITEMINFOW mii{};
          mii.cbSize = sizeof mii;
          mii.fMask = MIIM_BITMAP;
          GetMenuItemInfoW(m.menu, 2, TRUE, &mii);
          DIBSECTION ds{};
          VERIFICAR(mii.hbmpItem != nullptr &&
                    GetObjectW(mii.hbmpItem, sizeof ds, &ds) == sizeof ds);
          if (ds.dsBm.bmBits != nullptr) {
            // 32 bits, the small-icon size, premultiplied alpha, top row first.
            VERIFICAR(ds.dsBm.bmBitsPixel == 32);
            VERIFICAR(ds.dsBm.bmWidth == GetSystemMetrics(SM_CXSMICON));
            const auto* px = static_cast<const std::uint32_t*>(ds.dsBm.bmBits);
            VERIFICAR(px[0] == 0x80800000u);
            VERIFICAR(px[ds.dsBm.bmWidth - 1] == 0xFF00FF00u);
          }
          mii.fMask = MIIM_SUBMENU;
          GetMenuItemInfoW(m.menu, 4, TRUE, &mii);
          VERIFICAR(mii.hSubMenu != nullptr && GetMenuItemCount(mii.hSubMenu) == 1);
          // A change made while the menu is open reaches it.
          caixa->Marcar();
          VERIFICAR(
              esperarAte([&] { return GetMenuState(m.menu, 3, MF_BYPOSITION) & MF_CHECKED; }));
          // Painted again: the change shows without moving over the menu.
          SendMessageW(h, WM_NULL, 0, 0);
          UpdateWindow(m.janela);
          fotografar(m.janela, pastaFotos + "\\menu.bmp");

          // A click nobody waits for is dropped, not kept for the next caller.
          escolher(h, m, 2);  // the disabled status, then (the separator skipped) config
          tray::Item* depois[] = {status, config, sair};
          tray::Item* clicado = nullptr;
          std::atomic<bool> chegou = false;
          std::thread espera([&] {
            clicado = b->EsperarClique(depois);
            chegou = true;
          });
          // Enter on the disabled status delivers nothing either.
          m = abrirMenu(h, WM_CONTEXTMENU);
          escolher(h, m, 1);
          clicarAteChegar(*b, h, 5, chegou);  // Sair
          espera.join();
          VERIFICAR(clicado == sair);

          // The taskbar's return puts the icon back.
          SendMessageW(h, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
          VERIFICAR(!b->SemIcone().has_value());

          // The end of the session runs the exit step before the handler returns,
          // and releases a caller already waiting.
          tray::Item* ultimo = config;
          std::thread espera2([&] { ultimo = b->EsperarClique(depois); });
          SendMessageW(h, WM_ENDSESSION, TRUE, 0);
          VERIFICAR(saidas.load() == 1);
          espera2.join();
          VERIFICAR(ultimo == nullptr);
          b->Sair();  // already on its way: does nothing more
        });
        std::this_thread::sleep_for(200ms);
        prontoTerminou = true;
      },
      [&] { ++saidas; });

  VERIFICAR(prontoTerminou);  // Executar waited for it
  usuario.join();
  VERIFICAR(!semIcone.has_value());
  VERIFICAR(saidas.load() == 1);
  VERIFICAR(avisos.size() == 1 && avisos[0] == "ícone do item Sobre: não é um arquivo ICO");
  tray::Item* qualquer[] = {config};
  VERIFICAR(b->EsperarClique(qualquer) == nullptr);
}

// Sair while the menu is open closes the menu first, then the window.
void testarSairComMenuAberto() {
  auto b = tray::DoSistema();
  int saidas = 0;
  std::thread usuario;
  b->Executar(
      [&] {
        b->AdicionarItem("Sair", "");
        usuario = std::thread([&] {
          const HWND h = esperarJanela(L"OrvalisAssinador.Bandeja", nullptr);
          const Menu m = abrirMenu(h, WM_CONTEXTMENU);
          VERIFICAR(m.menu != nullptr);
          b->Sair();
        });
      },
      [&] { ++saidas; });
  usuario.join();
  VERIFICAR(saidas == 1);
  VERIFICAR(FindWindowW(L"OrvalisAssinador.Bandeja", nullptr) == nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string pastaFotos = argc > 1 ? argv[1] : ".";
  testarGuarda();
  testarEsperaDeProcesso();
  testarAbertura();
  testarMensagem();
  testarTrazerParaFrente();
  testarBandeja(pastaFotos);
  testarSairComMenuAberto();
  std::printf("%s: %d falha(s)\n", falhas == 0 ? "ok" : "FALHOU", falhas);
  return falhas == 0 ? 0 : 1;
}
