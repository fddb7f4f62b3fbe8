#include "platform/processo/programa_no_path_linux.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace orvalis::platform::interno {

namespace {

constexpr std::string_view kPathPadrao = "/usr/local/bin:/usr/bin:/bin";

bool deConfianca(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

bool outrosGravam(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

std::optional<std::string> semLinks(const std::string& caminho) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(caminho.c_str(), nullptr),
                                                     &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// Whether nobody but root and this user can change what the folder `real` (no
// links) holds, nor put another folder in its place: checked from / down.
bool pastaSegura(const std::string& real) {
  struct stat st {};
  for (std::size_t fim = 1;; ++fim) {
    fim = real.find('/', fim);
    const std::string parte = real.substr(0, fim);
    if (::lstat(parte.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !deConfianca(st)) return false;
    if (fim == std::string::npos) return !outrosGravam(st);
    if (outrosGravam(st) && (st.st_mode & S_ISVTX) == 0) return false;
  }
}

// Calls `f` with each entry of `path` in order until it returns true.
template <typename F>
void paraCadaEntrada(std::string_view path, F&& f) {
  while (!path.empty()) {
    const auto fim = path.find(':');
    if (f(path.substr(0, fim))) return;
    path = fim == std::string_view::npos ? std::string_view{} : path.substr(fim + 1);
  }
}

}  // namespace

std::optional<std::string> pastaConfiavel(std::string_view entrada) {
  if (!entrada.starts_with('/')) return std::nullopt;
  auto real = semLinks(std::string(entrada));
  if (!real || !pastaSegura(*real)) return std::nullopt;
  return real;
}

std::optional<std::string> acharNoPath(std::string_view nome) {
  const char* path = std::getenv("PATH");
  std::optional<std::string> achado;
  paraCadaEntrada(path != nullptr ? path : kPathPadrao, [&](std::string_view entrada) {
    const auto pasta = pastaConfiavel(entrada);
    if (!pasta) return false;
    const auto real = semLinks(fmt::format("{}/{}", *pasta, nome));
    if (!real) return false;
    const auto barra = real->rfind('/');
    struct stat st {};
    if (::lstat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !deConfianca(st) ||
        outrosGravam(st) || ::access(real->c_str(), X_OK) != 0 ||
        !pastaSegura(barra == 0 ? "/" : real->substr(0, barra))) {
      return false;
    }
    achado = *real;
    return true;
  });
  return achado;
}

std::string pathConfiavel(std::string_view path) {
  std::string filtrado;
  const auto juntar = [&](std::string_view entrada) {
    if (const auto pasta = pastaConfiavel(entrada)) {
      if (!filtrado.empty()) filtrado += ':';
      filtrado += *pasta;
    }
    return false;
  };
  paraCadaEntrada(path, juntar);
  if (filtrado.empty()) paraCadaEntrada(kPathPadrao, juntar);
  return filtrado;
}

}  // namespace orvalis::platform::interno
