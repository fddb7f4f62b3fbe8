// The one place where PKCS #11 return values become the layer's statuses.
#include "platform/certstore/pkcs11/certstore_pkcs11_interno.hpp"

namespace orvalis::platform::certstore::internal {

bool sessaoPerdida(CK_RV rv) {
  switch (rv) {
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED:
    case CKR_SLOT_ID_INVALID:
      return true;
    default:
      return false;
  }
}

Falha traduzir(CK_RV rv) {
  if (sessaoPerdida(rv)) return {kTokenRemovido, "token removido"};
  switch (rv) {
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
      return {kPinIncorreto, "PIN incorreto"};
    case CKR_PIN_LOCKED:
    case CKR_PIN_EXPIRED:
      return {kPinBloqueado, "PIN bloqueado no token"};
    case CKR_FUNCTION_CANCELED:
      return {kPinCancelado, "pedido de PIN cancelado pelo usuário"};
    case CKR_USER_NOT_LOGGED_IN:
      return {0x8010006F, "o token não está autenticado"};  // SCARD_W_CARD_NOT_AUTHENTICATED
    case CKR_KEY_FUNCTION_NOT_PERMITTED:
    case CKR_KEY_TYPE_INCONSISTENT:
    case CKR_FUNCTION_REJECTED:
      return {kRecusada, "o token não permite assinar com esta chave"};
    case CKR_MECHANISM_INVALID:
    case CKR_MECHANISM_PARAM_INVALID:
    case CKR_FUNCTION_NOT_SUPPORTED:
      return {kNaoSuportado, "o token não oferece este mecanismo de assinatura"};
    case CKR_DATA_LEN_RANGE:
    case CKR_DATA_INVALID:
    case CKR_ARGUMENTS_BAD:
      return {kParametro, "dados inválidos para a assinatura no token"};
    case CKR_OBJECT_HANDLE_INVALID:
    case CKR_KEY_HANDLE_INVALID:
      return {kSemChave, "chave privada do certificado não encontrada no token"};
    case CKR_HOST_MEMORY:
    case CKR_DEVICE_MEMORY:
      return {0x8009000E, "memória insuficiente no token"};  // NTE_NO_MEMORY
    default:
      return {kFalhaInterna, fmt::format("falha no módulo PKCS #11 do token (CKR 0x{:X})", rv)};
  }
}

core::Erro erroDe(Falha f) {
  return core::Erro(std::move(f.texto), core::TipoErro::Geral, static_cast<int>(f.status));
}

std::unexpected<core::Erro> falhou(CK_RV rv) { return std::unexpected(erroDe(traduzir(rv))); }
std::unexpected<core::Erro> falhou(Status s, std::string texto) {
  return std::unexpected(erroDe({s, std::move(texto)}));
}

core::Erro erroDoPin(const core::Erro& e) {
  switch (static_cast<pin::Falha>(e.codigo())) {
    case pin::Falha::Cancelado:
      return erroDe({kPinCancelado, "pedido de PIN cancelado pelo usuário"});
    case pin::Falha::SemPrograma:
    case pin::Falha::SemTela:
      return core::Erro(e.mensagem(), core::TipoErro::Geral, static_cast<int>(kSemInterface));
    case pin::Falha::Protocolo:
      break;
  }
  return core::Erro(e.mensagem(), core::TipoErro::Geral, static_cast<int>(kFalhaInterna));
}

}  // namespace orvalis::platform::certstore::internal
