#include "platform/processo/programa_no_path_linux.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

namespace orvalis::platform::interno {

namespace {

// Whether another user could have put or changed this file or folder: a
// program found through it would be theirs. Root's and the user's own, with
// no write bit for group or others, are trusted.
bool outrosPodemTrocar(const struct stat& st) {
  return (st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace

std::optional<std::string> acharNoPath(std::string_view nome) {
  const char* path = std::getenv("PATH");
  std::string_view resto = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!resto.empty()) {
    const auto fim = resto.find(':');
    const std::string pasta(resto.substr(0, fim));
    resto = fim == std::string_view::npos ? std::string_view{} : resto.substr(fim + 1);
    if (!pasta.starts_with('/')) continue;
    std::string candidato = fmt::format("{}/{}", pasta, nome);
    struct stat st {
    }, stPasta{};
    if (::stat(candidato.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidato.c_str(), X_OK) == 0 && ::stat(pasta.c_str(), &stPasta) == 0 &&
        !outrosPodemTrocar(st) && !outrosPodemTrocar(stPasta)) {
      return candidato;
    }
  }
  return std::nullopt;
}

}  // namespace orvalis::platform::interno
