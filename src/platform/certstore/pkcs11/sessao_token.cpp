// A token seen by a key acquisition: its one long-lived session, and the
// state kept while the token stays in its slot.
#include "platform/certstore/pkcs11/certstore_pkcs11_interno.hpp"

namespace orvalis::platform::certstore::internal {

// Whether the slot still holds the token `estado` is about: CKR_OK, or why not.
CK_RV mesmoTokenNoSlot(const EstadoToken& estado) {
  CK_TOKEN_INFO token{};
  CK_RV rv = estado.id.modulo->C_GetTokenInfo(estado.id.slot, &token);
  if (rv == CKR_OK && !estado.id.mesmoToken(token)) rv = CKR_TOKEN_NOT_PRESENT;
  return rv;
}

// Closes the token's session if it is still the one we opened (after a
// removal the module may already have reused its number). Needs estado.mu.
void soltarSessao(EstadoToken& estado) {
  if (estado.sessao == CK_INVALID_HANDLE) return;
  CK_SESSION_INFO info{};
  CK_FUNCTION_LIST* f = estado.id.modulo;
  if (f->C_GetSessionInfo(estado.sessao, &info) == CKR_OK && info.slotID == estado.id.slot &&
      mesmoTokenNoSlot(estado) == CKR_OK) {
    (void)f->C_CloseSession(estado.sessao);
  }
  estado.sessao = CK_INVALID_HANDLE;
  ++estado.geracao;
}

// The token's session, opened when there is none. One the module no longer
// knows (the token was pulled out and plugged in again meanwhile) is
// forgotten and replaced. `info` gets its state. Needs estado.mu.
//
// The slot may hold another token by now (one swapped in while the PIN was
// being typed), and the module may have given our session's number to a
// session on it: a session is this token's only while the slot shows it.
core::Resultado<CK_SESSION_HANDLE> sessao(EstadoToken& estado, CK_SESSION_INFO& info) {
  CK_FUNCTION_LIST* f = estado.id.modulo;
  if (estado.sessao != CK_INVALID_HANDLE) {
    if (f->C_GetSessionInfo(estado.sessao, &info) == CKR_OK && info.slotID == estado.id.slot &&
        mesmoTokenNoSlot(estado) == CKR_OK) {
      return estado.sessao;
    }
    // Gone with its token, or not ours to close.
    estado.sessao = CK_INVALID_HANDLE;
    ++estado.geracao;
  }
  CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
  CK_RV rv = f->C_OpenSession(estado.id.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
  if (rv != CKR_OK) return falhou(rv);
  rv = mesmoTokenNoSlot(estado);
  if (rv == CKR_OK) rv = f->C_GetSessionInfo(h, &info);
  if (rv != CKR_OK) {
    (void)f->C_CloseSession(h);
    return falhou(rv);
  }
  estado.sessao = h;
  return h;
}

bool logado(const CK_SESSION_INFO& info) {
  return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
}

// The state of the token a certificate was read from, if that token is
// still in its slot; `info` gets its current information.
core::Resultado<std::shared_ptr<EstadoToken>> ApiPkcs11::estadoDoToken(const IdToken& id,
                                                                       CK_TOKEN_INFO& info) {
  const auto chave = std::make_pair(id.modulo, id.slot);
  const CK_RV rv = id.modulo->C_GetTokenInfo(id.slot, &info);
  if (rv != CKR_OK || !id.mesmoToken(info)) {
    std::shared_ptr<EstadoToken> velho;
    {
      std::lock_guard t(mu_);
      if (auto it = tokens_.find(chave); it != tokens_.end()) {
        velho = std::move(it->second);
        tokens_.erase(it);
      }
    }
    if (velho) {
      std::lock_guard t(velho->mu);
      soltarSessao(*velho);
    }
    return falhou(kTokenRemovido, "token removido");
  }
  std::shared_ptr<EstadoToken> velho, atual;
  {
    std::lock_guard t(mu_);
    auto& e = tokens_[chave];
    if (e && !(e->id == id)) velho = std::move(e);
    if (!e) e = std::make_shared<EstadoToken>(id);
    atual = e;
  }
  if (velho) {
    std::lock_guard t(velho->mu);
    soltarSessao(*velho);
  }
  return atual;
}

}  // namespace orvalis::platform::certstore::internal
