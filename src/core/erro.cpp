#include "core/erro.hpp"

#include <cerrno>
#include <cstring>

namespace orvalis::core {

TipoErro Erro::tipo() const noexcept {
  for (const Erro* e = this; e != nullptr; e = e->causa_.get()) {
    if (e->tipo_ != TipoErro::Geral) return e->tipo_;
  }
  return TipoErro::Geral;
}

int Erro::codigo() const noexcept {
  for (const Erro* e = this; e != nullptr; e = e->causa_.get()) {
    if (e->codigo_ != 0) return e->codigo_;
  }
  return 0;
}

Erro envolver(std::string_view contexto, Erro causa) {
  Erro e(fmt::format("{}: {}", contexto, causa.mensagem()));
  e.causa_ = std::make_shared<const Erro>(std::move(causa));
  return e;
}

Erro deErrno(int numero, std::string_view operacao, std::string_view caminho) {
  char buf[256] = {};
#ifdef _WIN32
  strerror_s(buf, sizeof buf, numero);
  std::string motivo = buf;
#else
  // GNU strerror_r may return a static string instead of filling buf.
  std::string motivo = ::strerror_r(numero, buf, sizeof buf);
#endif
  if (!motivo.empty() && motivo[0] >= 'A' && motivo[0] <= 'Z' &&
      !(motivo.size() > 1 && motivo[1] >= 'A' && motivo[1] <= 'Z')) {
    motivo[0] = static_cast<char>(motivo[0] - 'A' + 'a');
  }
  const TipoErro tipo = numero == ENOENT ? TipoErro::NaoEncontrado : TipoErro::Geral;
  if (caminho.empty()) {
    return Erro(fmt::format("{}: {}", operacao, motivo), tipo, numero);
  }
  return Erro(fmt::format("{} {}: {}", operacao, caminho, motivo), tipo, numero);
}

}  // namespace orvalis::core
