#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/base/erro_windows.hpp"
#include "platform/base/texto_windows.hpp"
#include "platform/processo/processo.hpp"

namespace orvalis::platform {

core::Resultado<std::string> caminhoExecutavel() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::unexpected(deWindows(GetLastError(), "GetModuleFileNameW"));
    if (n < buf.size()) return deUtf16(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

std::uint32_t IdProcessoAtual() { return GetCurrentProcessId(); }

namespace {

// The name of an environment entry "NOME=valor"; entries such as "=C:=C:\x"
// keep their leading "=" as part of the name.
std::wstring_view nomeDe(std::wstring_view entrada) {
  const auto igual = entrada.find(L'=', 1);
  return entrada.substr(0, igual == std::wstring_view::npos ? entrada.size() : igual);
}

bool mesmoNome(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// This process's environment block with the extras put in, sorted by name
// without regard to case as CreateProcessW expects.
std::vector<wchar_t> blocoDeAmbiente(std::span<const VariavelDeAmbiente> extras) {
  std::vector<std::wstring> entradas;
  std::vector<std::wstring> nomesExtras;
  for (const auto& v : extras) nomesExtras.push_back(paraUtf16(v.nome));
  if (wchar_t* bloco = GetEnvironmentStringsW()) {
    for (const wchar_t* e = bloco; *e != L'\0'; e += wcslen(e) + 1) {
      const std::wstring_view entrada(e);
      const bool substituida =
          std::any_of(nomesExtras.begin(), nomesExtras.end(),
                      [&](const auto& n) { return mesmoNome(nomeDe(entrada), n); });
      if (!substituida) entradas.emplace_back(entrada);
    }
    FreeEnvironmentStringsW(bloco);
  }
  for (const auto& v : extras) entradas.push_back(paraUtf16(v.nome + "=" + v.valor));
  std::sort(entradas.begin(), entradas.end(), [](const std::wstring& a, const std::wstring& b) {
    const auto na = nomeDe(a), nb = nomeDe(b);
    return CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(),
                                static_cast<int>(nb.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::vector<wchar_t> bloco;
  for (const auto& e : entradas) {
    bloco.insert(bloco.end(), e.begin(), e.end());
    bloco.push_back(L'\0');
  }
  bloco.push_back(L'\0');
  if (entradas.empty()) bloco.push_back(L'\0');
  return bloco;
}

}  // namespace

core::Resultado<void> iniciarProcesso(const std::string& programa, const std::string& pasta,
                                      std::span<const VariavelDeAmbiente> extras) {
  const std::wstring aplicativo = paraUtf16(programa);
  // The command line holds the program's own name only: no arguments.
  std::wstring linha = L"\"" + aplicativo + L"\"";
  std::vector<wchar_t> ambiente = blocoDeAmbiente(extras);
  const std::wstring pastaW = paraUtf16(pasta);
  STARTUPINFOW inicio{};
  inicio.cb = sizeof inicio;
  PROCESS_INFORMATION info{};
  // No handle is inherited (bInheritHandles FALSE).
  if (!CreateProcessW(aplicativo.c_str(), linha.data(), nullptr, nullptr, FALSE,
                      CREATE_UNICODE_ENVIRONMENT, ambiente.data(), pastaW.c_str(), &inicio,
                      &info)) {
    return std::unexpected(deWindows(GetLastError(), "fork/exec", programa));
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return {};
}

}  // namespace orvalis::platform
