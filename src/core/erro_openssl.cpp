#include <openssl/err.h>

#include "core/erro.hpp"

namespace orvalis::core {

Erro deOpenSSL(std::string_view contexto) {
  // The queue holds the deepest failure first; it names the real reason.
  std::string motivo;
  unsigned long codigo = 0;
  while (unsigned long c = ERR_get_error()) {
    if (codigo == 0) {
      codigo = c;
      const char* r = ERR_reason_error_string(c);
      motivo = r != nullptr ? r : fmt::format("erro 0x{:x}", c);
    }
  }
  if (motivo.empty()) return Erro(std::string(contexto));
  return Erro(fmt::format("{}: {}", contexto, motivo), TipoErro::Geral,
              static_cast<int>(ERR_GET_REASON(codigo)));
}

}  // namespace orvalis::core
