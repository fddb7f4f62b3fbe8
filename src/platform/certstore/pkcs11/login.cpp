// The PIN and the login: one prompt at a time per token, what the last
// attempt said shown on the next.
#include "platform/certstore/pkcs11/certstore_pkcs11_interno.hpp"

namespace orvalis::platform::certstore::internal {

// Cancelled prompts so far; a call that then waits for a prompt to end
// takes its cancel as its own (see obterPin).
std::uint64_t ApiPkcs11::cancelamentos(EstadoToken& estado) {
  std::lock_guard t(estado.mu);
  return estado.cancelamentos;
}

// The PIN for the token, asked "to <finalidade>": nullopt when the token
// has a PIN pad of its own. Needs estado.login (one prompt at a time per
// token), not estado.mu. `desde` is cancelamentos() from before waiting
// for estado.login.
core::Resultado<std::optional<pin::Pin>> ApiPkcs11::obterPin(EstadoToken& estado,
                                                             std::uint64_t desde,
                                                             std::string_view finalidade) {
  std::string erroAnterior;
  {
    std::lock_guard t(estado.mu);
    // A prompt ended while this call waited, and the user said no to it.
    if (estado.cancelamentos != desde) {
      return falhou(kPinCancelado, "pedido de PIN cancelado pelo usuário");
    }
    erroAnterior = estado.erroAnterior;
  }
  // The flags of now: a PIN may have been locked since.
  CK_TOKEN_INFO info{};
  if (CK_RV rv = estado.id.modulo->C_GetTokenInfo(estado.id.slot, &info); rv != CKR_OK) {
    return falhou(rv);
  }
  if ((info.flags & CKF_USER_PIN_LOCKED) != 0) {
    return falhou(kPinBloqueado, "PIN bloqueado no token");
  }
  if ((info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0) return std::nullopt;
  auto pin = fonte_(pin::Pedido{
      fmt::format("Digite o PIN do token \"{}\" para {}.", semBrancos(info.label), finalidade),
      erroAnterior});
  if (!pin) {
    core::Erro e = erroDoPin(pin.error());
    if (static_cast<Status>(e.codigo()) == kPinCancelado) {
      std::lock_guard t(estado.mu);
      ++estado.cancelamentos;
    }
    return std::unexpected(std::move(e));
  }
  return std::optional<pin::Pin>(std::move(*pin));
}

// Keeps what a login's outcome says for the next prompt. Needs estado.mu.
void ApiPkcs11::anotarLogin(EstadoToken& estado, CK_RV rv) {
  if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
    estado.erroAnterior.clear();
  } else if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE) {
    CK_TOKEN_INFO depois{};
    const bool ultima = estado.id.modulo->C_GetTokenInfo(estado.id.slot, &depois) == CKR_OK &&
                        (depois.flags & CKF_USER_PIN_FINAL_TRY) != 0;
    estado.erroAnterior =
        ultima ? "PIN incorreto — resta uma tentativa antes do bloqueio" : "PIN incorreto";
  }
}

// Logs the token in unless its session already is.
core::Resultado<void> ApiPkcs11::entrar(EstadoToken& estado, const std::string& quem) {
  const std::uint64_t desde = cancelamentos(estado);
  std::lock_guard umPorVez(estado.login);
  {
    std::lock_guard t(estado.mu);
    CK_SESSION_INFO sessaoInfo{};
    TRY(sessao(estado, sessaoInfo));
    if (logado(sessaoInfo)) return {};
  }
  // Wiped when this function returns, right after the login.
  const std::optional<pin::Pin> pin =
      TRY(obterPin(estado, desde, fmt::format("usar o certificado de {}", quem)));
  std::lock_guard t(estado.mu);
  const CK_RV rv = pin ? entrarNaSessao(estado, const_cast<CK_UTF8CHAR*>(pin->bytes().data()),
                                        pin->bytes().size())
                       : entrarNaSessao(estado, nullptr, 0);
  anotarLogin(estado, rv);
  if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) return {};
  if (sessaoPerdida(rv)) soltarSessao(estado);
  return falhou(rv);
}

// C_Login on the token's session, opened anew if it was dropped meanwhile.
// Needs estado.mu.
CK_RV ApiPkcs11::entrarNaSessao(EstadoToken& estado, CK_UTF8CHAR* pin, std::size_t tamanho) {
  CK_SESSION_INFO info{};
  auto s = sessao(estado, info);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  return estado.id.modulo->C_Login(*s, CKU_USER, pin, tamanho);
}

}  // namespace orvalis::platform::certstore::internal
