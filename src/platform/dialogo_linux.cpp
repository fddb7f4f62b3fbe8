#include <unistd.h>

#include <string>

#include "platform/dialogo.hpp"

namespace orvalis::platform {

// Headless for now: the text goes to standard error, where a terminal or the
// session's journal shows it.
void mostrarMensagem(std::string_view titulo, std::string_view texto) {
  std::string s;
  s.append(titulo).append(": ").append(texto);
  if (s.empty() || s.back() != '\n') s.push_back('\n');
  for (std::size_t feito = 0; feito < s.size();) {
    const ssize_t n = ::write(STDERR_FILENO, s.data() + feito, s.size() - feito);
    if (n <= 0) break;
    feito += static_cast<std::size_t>(n);
  }
}

}  // namespace orvalis::platform
