// Error values shared by every module: a message, an optional attached cause
// and a small kind tag for the few callers that must tell failures apart.
// Values are immutable and cheap to copy (the cause is shared).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orvalis::core {

enum class TipoErro {
  Geral,
  NaoEncontrado,  // a file or an item that does not exist
  FimInesperado,  // input ended in the middle of a value
};

class [[nodiscard]] Erro {
 public:
  explicit Erro(std::string mensagem, TipoErro tipo = TipoErro::Geral, int codigo = 0)
      : mensagem_(std::move(mensagem)), tipo_(tipo), codigo_(codigo) {}

  // The full text, causes included ("contexto: causa").
  const std::string& mensagem() const noexcept { return mensagem_; }
  // The error this one wraps, or null.
  const std::shared_ptr<const Erro>& causa() const noexcept { return causa_; }
  // The kind of this error or, when it is Geral, of the nearest cause that has one.
  TipoErro tipo() const noexcept;
  // The operating-system code (errno, HRESULT, SECURITY_STATUS) behind it, or 0.
  int codigo() const noexcept;

  friend Erro envolver(std::string_view contexto, Erro causa);

 private:
  std::string mensagem_;
  std::shared_ptr<const Erro> causa_;
  TipoErro tipo_;
  int codigo_;
};

// "contexto: causa", with the cause kept attached.
Erro envolver(std::string_view contexto, Erro causa);

template <typename T>
using Resultado = std::expected<T, Erro>;

// Shorthand for returning a failure: `return falha("texto {}", x);`.
template <typename... A>
std::unexpected<Erro> falha(fmt::format_string<A...> formato, A&&... args) {
  return std::unexpected(Erro(fmt::format(formato, std::forward<A>(args)...)));
}
inline std::unexpected<Erro> falha(Erro e) { return std::unexpected(std::move(e)); }

// The errno of a failed call as an error: "operacao caminho: motivo" (the
// caminho part only when given), with the reason in lower case as the
// system's other messages are.
Erro deErrno(int numero, std::string_view operacao, std::string_view caminho = {});

// Drains OpenSSL's error queue of this thread into one error. `contexto` names
// the operation; the deepest reason the library gave is appended.
Erro deOpenSSL(std::string_view contexto);

}  // namespace orvalis::core

// Evaluates a Resultado; on failure returns its error from the enclosing
// function, otherwise yields the value (nothing for Resultado<void>).
#define TRY(expr)                                                \
  __extension__({                                                \
    auto&& orvalis_try_r_ = (expr);                              \
    if (!orvalis_try_r_.has_value()) [[unlikely]]                \
      return std::unexpected(std::move(orvalis_try_r_).error()); \
    std::move(orvalis_try_r_).value();                           \
  })

template <>
struct fmt::formatter<orvalis::core::Erro> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const orvalis::core::Erro& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.mensagem(), ctx);
  }
};
