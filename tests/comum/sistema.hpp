// What differs between the systems in a test's expectations: the words of a
// system error, and symbolic links, which Windows grants only with a privilege.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fmt/format.h>
#else
#include <filesystem>
#endif

#include <string>
#include <string_view>

namespace orvalis::teste {

// Windows codes the back ends report, by their winerror.h names.
inline constexpr unsigned long kErroArquivoNaoEncontrado = 2;   // ERROR_FILE_NOT_FOUND
inline constexpr unsigned long kErroCaminhoNaoEncontrado = 3;   // ERROR_PATH_NOT_FOUND
inline constexpr unsigned long kErroAcessoNegado = 5;           // ERROR_ACCESS_DENIED
inline constexpr unsigned long kErroFormatoDeExecutavel = 193;  // ERROR_BAD_EXE_FORMAT
inline constexpr unsigned long kErroNomeDePastaInvalido = 267;  // ERROR_DIRECTORY

// The reason a platform error ends with: on POSIX systems the errno text as
// the tests spell it ("not a directory"); on Windows the system's own text
// for `codigoWindows`, in its language, as FormatMessage gives it.
#ifdef _WIN32
inline std::string motivo(std::string_view, unsigned long codigoWindows) {
  wchar_t* texto = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, codigoWindows, 0, reinterpret_cast<wchar_t*>(&texto), 0, nullptr);
  std::string r;
  if (n > 0 && texto != nullptr) {
    const int m =
        WideCharToMultiByte(CP_UTF8, 0, texto, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    r.resize(static_cast<std::size_t>(m));
    WideCharToMultiByte(CP_UTF8, 0, texto, static_cast<int>(n), r.data(), m, nullptr, nullptr);
    while (!r.empty() && (r.back() == '\n' || r.back() == '\r')) r.pop_back();
  } else {
    r = fmt::format("erro 0x{:X}", codigoWindows);
  }
  if (texto != nullptr) LocalFree(texto);
  return r;
}
#else
inline std::string motivo(std::string_view posix, unsigned long) { return std::string(posix); }
#endif

// Whether this Windows is Wine, which stands in for it in these tests (its
// ntdll has wine_get_version). A test skips what Wine cannot do, and says what.
inline bool sobWine() {
#ifdef _WIN32
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// Makes `ligacao` a symbolic link to the file `alvo`. False where the system
// refuses (Windows without the privilege or developer mode); a test then
// skips what needs one.
inline bool criarLigacaoSimbolica(const std::string& alvo, const std::string& ligacao) {
#ifdef _WIN32
  const auto largo = [](const std::string& s) {
    std::wstring w(static_cast<std::size_t>(MultiByteToWideChar(
                       CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0)),
                   L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(),
                        static_cast<int>(w.size()));
    return w;
  };
  return CreateSymbolicLinkW(largo(ligacao).c_str(), largo(alvo).c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
#else
  std::filesystem::create_symlink(alvo, ligacao);
  return true;
#endif
}

}  // namespace orvalis::teste
