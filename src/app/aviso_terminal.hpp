// What an agent started from a terminal says there, once both listeners have
// answered or failed: where the API and the configuration page are, and the
// log. Nothing is said without a terminal; the log keeps its own lines.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "core/erro.hpp"

namespace orvalis::app {

class AvisoNoTerminal {
 public:
  // `arquivoLog` is the log file's path, shown as it stands.
  explicit AvisoNoTerminal(std::string arquivoLog);

  // Each listener reports once, from its own thread.
  void Escutando(bool https, unsigned short porta);
  void Falhou(bool https, const core::Erro& e);

 private:
  void anotar(bool https, std::string linha);

  const std::string arquivoLog_;
  const bool terminal_;
  std::mutex trava_;
  std::optional<std::string> https_;  // guarded by trava_
  std::optional<std::string> ui_;     // guarded by trava_
};

}  // namespace orvalis::app
