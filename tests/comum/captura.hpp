// Captures what the process writes to standard error during a scope.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "comum/pasta_temporaria.hpp"

namespace orvalis::teste {

// Lines the log writes before it is started go to standard error in the
// caller's thread, so redirecting the descriptor captures them exactly.
class CapturaDeErroPadrao {
 public:
  CapturaDeErroPadrao() : arquivo_(pasta_ / "stderr") {
    std::fflush(stderr);
    salvo_ = ::dup(STDERR_FILENO);
    // Binary: Windows' C library would turn each "\n" written into "\r\n".
    std::FILE* f = std::fopen(arquivo_.c_str(), "wb");
    ::dup2(::fileno(f), STDERR_FILENO);
    std::fclose(f);
  }
  ~CapturaDeErroPadrao() { restaurar(); }
  std::string terminar() {
    restaurar();
    return lerTudo(arquivo_);
  }

 private:
  void restaurar() {
    if (salvo_ < 0) return;
    std::fflush(stderr);
    ::dup2(salvo_, STDERR_FILENO);
    ::close(salvo_);
    salvo_ = -1;
  }
  PastaTemporaria pasta_;
  std::string arquivo_;
  int salvo_ = -1;
};

}  // namespace orvalis::teste
