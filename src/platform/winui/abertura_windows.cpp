#include <windows.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/winui/abertura.hpp"
#include "platform/base/erro_windows.hpp"
#include "platform/base/texto_windows.hpp"

namespace orvalis::platform::winui {

namespace {

// One argument as CommandLineToArgvW and the C runtime read it back: quoted
// when `sempre` or when empty or holding blanks or quotes, with the
// backslashes that precede a quote (or the closing quote) doubled and each
// quote escaped.
std::wstring citar(std::wstring_view arg, bool sempre) {
  if (!sempre && !arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(arg);
  }
  std::wstring r = L"\"";
  for (auto it = arg.begin();; ++it) {
    std::size_t barras = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++barras;
    }
    if (it == arg.end()) {
      r.append(barras * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      r.append(barras * 2 + 1, L'\\');
    } else {
      r.append(barras, L'\\');
    }
    r.push_back(*it);
  }
  r.push_back(L'"');
  return r;
}

// The system's own copy of a program, in the Windows folder or the system
// folder. A bare name would be searched for first in the agent's folder and
// the working folder, where a download may have left a program of that name.
core::Resultado<std::wstring> programaDoSistema(bool pastaDoWindows, std::wstring_view nome) {
  wchar_t pasta[MAX_PATH];
  const UINT n =
      pastaDoWindows ? GetWindowsDirectoryW(pasta, MAX_PATH) : GetSystemDirectoryW(pasta, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    return std::unexpected(
        deWindows(GetLastError(), pastaDoWindows ? "GetWindowsDirectoryW" : "GetSystemDirectoryW"));
  }
  return std::wstring(pasta, n) + L"\\" + std::wstring(nome);
}

// Starts the system's `programa` with `argumentos` and lets it go: no window
// flags, no working folder, no inherited handle, no wait. `nome` names it in
// errors.
core::Resultado<void> iniciar(std::string_view nome, bool pastaDoWindows,
                              std::wstring_view programa,
                              std::initializer_list<std::string_view> argumentos,
                              bool citarSempre = false) {
  for (const auto a : argumentos) {
    // A zero character would end the command line early and start the
    // program with some other argument.
    if (a.find('\0') != std::string_view::npos) {
      return std::unexpected(core::envolver(fmt::format("iniciar {}", nome),
                                            core::Erro("argumento com caractere nulo")));
    }
  }
  auto caminho = programaDoSistema(pastaDoWindows, programa);
  if (!caminho)
    return std::unexpected(core::envolver(fmt::format("iniciar {}", nome), caminho.error()));
  std::wstring linha = citar(*caminho, true);
  for (const auto a : argumentos) {
    linha += L' ';
    linha += citar(paraUtf16(a), citarSempre);
  }
  STARTUPINFOW inicio{};
  inicio.cb = sizeof inicio;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(caminho->c_str(), linha.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &inicio, &info)) {
    return std::unexpected(deWindows(GetLastError(), "iniciar", nome));
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return {};
}

}  // namespace

core::Resultado<void> abrirURL(const std::string& url) {
  // The handler registered for the address's scheme (the default browser for
  // web addresses) gets it; the agent learns only that rundll32 started.
  return iniciar("rundll32", false, L"rundll32.exe", {"url.dll,FileProtocolHandler", url});
}

core::Resultado<void> abrirPasta(const std::string& pasta) {
  // Always quoted: explorer.exe reads a bare comma as the end of the path.
  return iniciar("explorer.exe", true, L"explorer.exe", {pasta}, true);
}

}  // namespace orvalis::platform::winui
