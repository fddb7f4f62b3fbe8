// What a user and Windows do to the agent, for the tests that run the real
// executable under Wine: import a PFX into the personal store, choose an item
// of the tray's menu, answer a message box, end the sign-in.
//
//   ferramenta_wine.exe importar-pfx <arquivo> <senha>
//   ferramenta_wine.exe menu
//   ferramenta_wine.exe caixa
//   ferramenta_wine.exe encerrar-sessao [--armada]
//   ferramenta_wine.exe fechar
//   ferramenta_wine.exe ponte <porta> <destino> [<porta> <destino>...]
//   ferramenta_wine.exe recursos <exe>
//
// "menu" and "caixa" print what they found, then wait for a line on standard
// input, so that the caller can take a picture of the screen (and, for the
// menu, click an item).
// "ponte" relays connections made to 127.0.0.1:<porta> to 127.0.0.1:<destino>
// until standard input ends: the agent knows the process at the other end of
// each loopback connection, and a Linux program has no Windows process.
// Exit code 0 on success, 1 on failure with the reason on standard error.

// Order matters: winsock2.h before windows.h, wincrypt.h after it.
#include <winsock2.h>

#include <windows.h>

#include <wincrypt.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr wchar_t kClasseAgente[] = L"OrvalisAssinador.Bandeja";
constexpr wchar_t kTitulo[] = L"Assinador Orvalis";
constexpr UINT kMsgIcone = WM_APP + 1;  // the tray icon's callback message

std::wstring largo(const std::string& s) {
  std::wstring w(s.size(), L'\0');
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(),
                                    static_cast<int>(w.size()));
  w.resize(static_cast<std::size_t>(n));
  return w;
}

std::string utf8(const std::wstring& w) {
  std::string s(w.size() * 3, '\0');
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(),
                                    static_cast<int>(s.size()), nullptr, nullptr);
  s.resize(static_cast<std::size_t>(n));
  return s;
}

// Command-line arguments as UTF-8, whatever the ANSI code page.
std::vector<std::string> argumentos() {
  int n = 0;
  wchar_t** v = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> r;
  for (int i = 0; i < n; ++i) r.push_back(utf8(v[i]));
  LocalFree(v);
  return r;
}

int falhar(const std::string& motivo) {
  std::cerr << motivo << " (" << GetLastError() << ")\n";
  return 1;
}

template <typename F>
bool esperarAte(F&& condicao, std::chrono::milliseconds limite = std::chrono::seconds(20)) {
  const auto fim = std::chrono::steady_clock::now() + limite;
  while (!condicao()) {
    if (std::chrono::steady_clock::now() > fim) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

HWND janelaDoAgente() {
  HWND h = nullptr;
  esperarAte([&] { return (h = FindWindowW(kClasseAgente, kTitulo)) != nullptr; });
  return h;
}

void aguardarLinha() {
  std::cout.flush();
  std::string linha;
  std::getline(std::cin, linha);
}

int importarPfx(const std::string& arquivo, const std::string& senha) {
  std::ifstream f(largo(arquivo).c_str(), std::ios::binary);
  if (!f) return falhar("não foi possível ler " + arquivo);
  std::vector<BYTE> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), bytes.data()};
  const std::wstring s = largo(senha);
  HCERTSTORE pfx = PFXImportCertStore(&blob, s.c_str(), CRYPT_USER_KEYSET | CRYPT_EXPORTABLE);
  if (pfx == nullptr) return falhar("PFXImportCertStore");
  HCERTSTORE my = CertOpenSystemStoreW(0, L"MY");
  if (my == nullptr) return falhar("CertOpenSystemStoreW");
  int n = 0;
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(pfx, c)) != nullptr) {
    if (!CertAddCertificateContextToStore(my, c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      return falhar("CertAddCertificateContextToStore");
    }
    ++n;
  }
  CertCloseStore(my, 0);
  CertCloseStore(pfx, 0);
  std::cout << n << " certificado(s) importado(s)\n";
  return n > 0 ? 0 : 1;
}

// Opens the menu as a left click on the icon does and prints its window's
// rectangle; the caller clicks an item and says so with a line, and this
// waits for the menu to close. Neither keys posted from another process nor
// typed ones reach a menu whose owner has no keyboard focus under Wine, and
// Wine keeps a menu's items in the process that made it: the mouse is what
// chooses, as a user's would.
int abrirMenu() {
  const HWND agente = janelaDoAgente();
  if (agente == nullptr) return falhar("janela do agente não encontrada");
  PostMessageW(agente, kMsgIcone, MAKEWPARAM(200, 500), MAKELPARAM(NIN_SELECT, 1));
  HWND janela = nullptr;
  RECT r{};
  if (!esperarAte([&] {
        janela = FindWindowW(L"#32768", nullptr);
        return janela != nullptr && IsWindowVisible(janela) && GetWindowRect(janela, &r) &&
               r.bottom > r.top;
      })) {
    return falhar("o menu não abriu");
  }
  std::cout << "menu aberto " << r.left << " " << r.top << " " << (r.right - r.left) << " "
            << (r.bottom - r.top) << "\n";
  aguardarLinha();
  if (!esperarAte([] { return FindWindowW(L"#32768", nullptr) == nullptr; })) {
    return falhar("o menu não fechou");
  }
  return 0;
}

// Waits for the agent's message box, prints its text and presses OK.
int responderCaixa() {
  HWND caixa = nullptr;
  if (!esperarAte([&] { return (caixa = FindWindowW(L"#32770", kTitulo)) != nullptr; })) {
    return falhar("nenhuma caixa de mensagem");
  }
  wchar_t texto[1024] = {};
  GetDlgItemTextW(caixa, 0xFFFF, texto, 1024);  // the box's static text
  std::wstring normal;
  for (const wchar_t c : std::wstring(texto)) {
    if (c != L'\r') normal += c;
  }
  std::cout << "caixa: " << utf8(normal) << "\n";
  aguardarLinha();
  PostMessageW(caixa, WM_COMMAND, IDOK, 0);
  if (!esperarAte([&] { return !IsWindow(caixa); })) return falhar("a caixa não fechou");
  return 0;
}

// What Windows sends to every top-level window when the user signs out.
// With `armada`, it waits for a line first: the caller's timing then does not
// include starting this process.
int encerrarSessao(bool armada) {
  if (armada) {
    std::cout << "pronta\n";
    aguardarLinha();
  }
  const HWND agente = janelaDoAgente();
  if (agente == nullptr) return falhar("janela do agente não encontrada");
  DWORD_PTR resposta = 0;
  if (!SendMessageTimeoutW(agente, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 20000,
                           &resposta)) {
    return falhar("WM_QUERYENDSESSION sem resposta");
  }
  std::cout << "WM_QUERYENDSESSION: " << resposta << "\n";
  if (!SendMessageTimeoutW(agente, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, 20000,
                           &resposta)) {
    return falhar("WM_ENDSESSION sem resposta");
  }
  return 0;
}

int fechar() {
  const HWND agente = janelaDoAgente();
  if (agente == nullptr) return falhar("janela do agente não encontrada");
  return PostMessageW(agente, WM_CLOSE, 0, 0) ? 0 : falhar("PostMessageW");
}

// One direction of a relayed connection; the end of the stream is passed on
// as a half close, so either side may still answer.
void copiar(SOCKET de, SOCKET para, std::shared_ptr<std::atomic<int>> vivos) {
  char buf[16384];
  for (;;) {
    const int n = recv(de, buf, sizeof buf, 0);
    if (n <= 0) {
      if (n == 0) {
        shutdown(para, SD_SEND);
      } else {
        // A reset on one side is a reset on the other.
        LINGER l{1, 0};
        setsockopt(para, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
        shutdown(para, SD_BOTH);
      }
      break;
    }
    for (int enviados = 0; enviados < n;) {
      const int e = send(para, buf + enviados, n - enviados, 0);
      if (e <= 0) {
        shutdown(de, SD_BOTH);
        break;
      }
      enviados += e;
    }
  }
  if (--*vivos == 0) {
    closesocket(de);
    closesocket(para);
  }
}

SOCKET escutar(unsigned short porta) {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(porta);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(s, SOMAXCONN) != 0) {
    return INVALID_SOCKET;
  }
  return s;
}

void aceitar(SOCKET escuta, unsigned short destino) {
  for (;;) {
    const SOCKET c = accept(escuta, nullptr, nullptr);
    if (c == INVALID_SOCKET) return;
    const SOCKET d = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(destino);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (d == INVALID_SOCKET || connect(d, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (d != INVALID_SOCKET) closesocket(d);
      closesocket(c);
      continue;
    }
    BOOL sim = TRUE;
    setsockopt(d, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&sim), sizeof sim);
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&sim), sizeof sim);
    auto vivos = std::make_shared<std::atomic<int>>(2);
    std::thread(copiar, c, d, vivos).detach();
    std::thread(copiar, d, c, vivos).detach();
  }
}

int ponte(const std::vector<std::string>& a) {
  WSADATA w;
  if (WSAStartup(MAKEWORD(2, 2), &w) != 0) return falhar("WSAStartup");
  for (std::size_t i = 2; i + 1 < a.size(); i += 2) {
    const auto porta = static_cast<unsigned short>(std::stoi(a[i]));
    const auto destino = static_cast<unsigned short>(std::stoi(a[i + 1]));
    const SOCKET s = escutar(porta);
    if (s == INVALID_SOCKET) return falhar("escutar na porta " + a[i]);
    std::thread(aceitar, s, destino).detach();
  }
  std::cout << "ponte pronta\n";
  aguardarLinha();
  // Ends every relayed connection with the process.
  ExitProcess(0);
}

// What Windows reads from an executable's resources: the icon groups, the
// manifest and the version.
int recursos(const std::string& exe) {
  const HMODULE m = LoadLibraryExW(largo(exe).c_str(), nullptr,
                                   LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (m == nullptr) return falhar("LoadLibraryExW");
  for (const WORD id : {2, 32512}) {
    HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */);
    std::cout << "icone " << id << ": ";
    if (r == nullptr) {
      std::cout << "ausente\n";
      continue;
    }
    // GRPICONDIR: reserved, type, count, then one 14-byte entry per image.
    const auto* g = static_cast<const BYTE*>(LockResource(LoadResource(m, r)));
    const int n = g[4] | (g[5] << 8);
    for (int i = 0; i < n; ++i) {
      const BYTE* e = g + 6 + 14 * i;
      std::cout << (e[0] == 0 ? 256 : e[0]) << (i + 1 < n ? " " : "");
    }
    std::cout << "\n";
  }
  if (HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24) /* RT_MANIFEST */)) {
    const auto* p = static_cast<const char*>(LockResource(LoadResource(m, r)));
    std::string manifesto(p, SizeofResource(m, r));
    for (char& c : manifesto) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    std::cout << "manifesto: " << manifesto << "\n";
  }
  FreeLibrary(m);
  const std::wstring w = largo(exe);
  DWORD ignorado = 0;
  std::vector<BYTE> info(GetFileVersionInfoSizeW(w.c_str(), &ignorado));
  VS_FIXEDFILEINFO* fixo = nullptr;
  UINT tamanho = 0;
  if (!info.empty() &&
      GetFileVersionInfoW(w.c_str(), 0, static_cast<DWORD>(info.size()), info.data()) &&
      VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixo), &tamanho)) {
    std::cout << "versao: " << HIWORD(fixo->dwFileVersionMS) << "." << LOWORD(fixo->dwFileVersionMS)
              << "." << HIWORD(fixo->dwFileVersionLS) << "." << LOWORD(fixo->dwFileVersionLS)
              << "\n";
  }
  return 0;
}

}  // namespace

int main() {
  const std::vector<std::string> a = argumentos();
  const std::string comando = a.size() > 1 ? a[1] : "";
  if (comando == "importar-pfx" && a.size() == 4) return importarPfx(a[2], a[3]);
  if (comando == "menu" && a.size() == 2) return abrirMenu();
  if (comando == "caixa" && a.size() == 2) return responderCaixa();
  if (comando == "encerrar-sessao" && a.size() == 2) return encerrarSessao(false);
  if (comando == "encerrar-sessao" && a.size() == 3 && a[2] == "--armada") {
    return encerrarSessao(true);
  }
  if (comando == "fechar" && a.size() == 2) return fechar();
  if (comando == "recursos" && a.size() == 3) return recursos(a[2]);
  if (comando == "ponte" && a.size() >= 4 && a.size() % 2 == 0) return ponte(a);
  std::cerr
      << "uso: ferramenta_wine.exe importar-pfx <arquivo> <senha> | menu | caixa |"
         " encerrar-sessao [--armada] | fechar | recursos <exe> | ponte <porta> <destino>...\n";
  return 2;
}
