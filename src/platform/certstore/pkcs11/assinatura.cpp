// Signing: NCryptSignHash's padding records and flags as PKCS #11 mechanisms.
#include "platform/certstore/pkcs11/certstore_pkcs11_interno.hpp"

#include <openssl/crypto.h>

namespace orvalis::platform::certstore::internal {

namespace {

// Far beyond any signature (an RSA key of 16384 bits signs in 2 kB).
constexpr CK_ULONG kMaxAssinatura = 16 * 1024;
constexpr std::uint32_t kFlagsConhecidas = kPaddingPkcs1 | kPaddingPss;
constexpr Status kFlagsInvalidas = 0x80090009;  // NTE_BAD_FLAGS

struct Hash {
  std::u16string_view nome;
  CK_MECHANISM_TYPE mecanismo;
  CK_RSA_PKCS_MGF_TYPE mgf;
  std::span<const std::uint8_t> prefixo;  // DigestInfo up to the digest
};

constexpr std::uint8_t kPrefixoSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                         0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr std::uint8_t kPrefixoSha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                           0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                           0x01, 0x05, 0x00, 0x04, 0x20};
constexpr std::uint8_t kPrefixoSha384[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                           0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                           0x02, 0x05, 0x00, 0x04, 0x30};
constexpr std::uint8_t kPrefixoSha512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                           0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                           0x03, 0x05, 0x00, 0x04, 0x40};

const Hash kHashes[] = {
    {u"SHA1", CKM_SHA_1, CKG_MGF1_SHA1, kPrefixoSha1},
    {u"SHA256", CKM_SHA256, CKG_MGF1_SHA256, kPrefixoSha256},
    {u"SHA384", CKM_SHA384, CKG_MGF1_SHA384, kPrefixoSha384},
    {u"SHA512", CKM_SHA512, CKG_MGF1_SHA512, kPrefixoSha512},
};

const Hash* hashDe(const char16_t* nome) {
  if (nome == nullptr) return nullptr;
  const std::u16string_view n(nome);
  for (const Hash& h : kHashes) {
    if (h.nome == n) return &h;
  }
  return nullptr;
}

// The digest length, the last byte of the prefix.
std::size_t tamanhoDigest(const Hash& h) { return h.prefixo.back(); }

}  // namespace

RespostaAssinatura ApiPkcs11::assinar(Chave chave, const void* infoPadding,
                                      std::span<const std::uint8_t> digest,
                                      std::span<std::uint8_t> saida, std::uint32_t flags) {
  std::shared_ptr<const ChaveToken> k;
  {
    std::lock_guard t(mu_);
    auto it = chaves_.find(chave);
    if (it == chaves_.end()) return {kHandleInvalido, 0};
    k = it->second;
  }
  if ((flags & ~kFlagsConhecidas) != 0) return {kFlagsInvalidas, 0};

  Bytes dados;
  CK_RSA_PKCS_PSS_PARAMS pss{};
  CK_MECHANISM mecanismo{CKM_ECDSA, nullptr, 0};
  if (k->ec) {
    if (flags != 0) return {kParametro, 0};
    dados.assign(digest.begin(), digest.end());
  } else if (flags == kPaddingPkcs1 && infoPadding != nullptr) {
    const auto* info = static_cast<const bcryptPkcs1PaddingInfo*>(infoPadding);
    // No hash named: the digest is signed as it is, without a DigestInfo.
    if (info->pszAlgId != nullptr) {
      const Hash* h = hashDe(info->pszAlgId);
      if (h == nullptr) return {kNaoSuportado, 0};
      if (digest.size() != tamanhoDigest(*h)) return {kParametro, 0};
      dados.assign(h->prefixo.begin(), h->prefixo.end());
    }
    dados.insert(dados.end(), digest.begin(), digest.end());
    mecanismo = {CKM_RSA_PKCS, nullptr, 0};
  } else if (flags == kPaddingPss && infoPadding != nullptr) {
    const auto* info = static_cast<const bcryptPssPaddingInfo*>(infoPadding);
    const Hash* h = hashDe(info->pszAlgId);
    if (h == nullptr) return {kNaoSuportado, 0};
    if (digest.size() != tamanhoDigest(*h)) return {kParametro, 0};
    pss = {h->mecanismo, h->mgf, info->cbSalt};
    dados.assign(digest.begin(), digest.end());
    mecanismo = {CKM_RSA_PKCS_PSS, &pss, sizeof pss};
  } else {
    return {kParametro, 0};
  }
  if (dados.empty()) return {kParametro, 0};

  if (saida.data() == nullptr && saida.empty()) return {0, k->tamanhoAssinatura};
  if (saida.size() < k->tamanhoAssinatura) return {kBufferPequeno, k->tamanhoAssinatura};

  EstadoToken& estado = *k->token;
  // A key that wants its PIN on every use gets it before the token is
  // taken, one prompt at a time per token.
  std::unique_lock<std::mutex> umPorVez;
  std::optional<pin::Pin> pin;
  if (k->pinACadaUso) {
    const std::uint64_t desde = cancelamentos(estado);
    umPorVez = std::unique_lock(estado.login);
    auto p = obterPin(estado, desde, fmt::format("assinar com o certificado de {}", k->titular));
    if (!p) return {static_cast<Status>(p.error().codigo()), 0};
    pin = std::move(*p);
  }
  std::lock_guard t(estado.mu);
  if (estado.geracao != k->geracao || estado.sessao == CK_INVALID_HANDLE) {
    return {kTokenRemovido, 0};
  }
  CK_FUNCTION_LIST* f = estado.id.modulo;
  // The key's handle means something only on the token it was found on.
  if (mesmoTokenNoSlot(estado) != CKR_OK) {
    soltarSessao(estado);
    return {kTokenRemovido, 0};
  }
  CK_ULONG escritos = saida.size();
  CK_RV rv = f->C_SignInit(estado.sessao, &mecanismo, k->objeto);
  if (rv == CKR_OK && k->pinACadaUso) {
    rv = pin ? f->C_Login(estado.sessao, CKU_CONTEXT_SPECIFIC,
                          const_cast<CK_UTF8CHAR*>(pin->bytes().data()), pin->bytes().size())
             : f->C_Login(estado.sessao, CKU_CONTEXT_SPECIFIC, nullptr, 0);
    pin.reset();
    anotarLogin(estado, rv);
    if (rv != CKR_OK) {
      // Ends the signing operation, which a failed call to C_Sign always does.
      CK_ULONG n = saida.size();
      (void)f->C_Sign(estado.sessao, dados.data(), dados.size(), saida.data(), &n);
      OPENSSL_cleanse(saida.data(), saida.size());
      if (sessaoPerdida(rv)) soltarSessao(estado);
      return {traduzir(rv).status, 0};
    }
  }
  if (rv == CKR_OK) {
    rv = f->C_Sign(estado.sessao, dados.data(), dados.size(), saida.data(), &escritos);
  }
  if (rv == CKR_BUFFER_TOO_SMALL) {
    // The operation stays active until a call completes it: finish it
    // into a buffer of the size the token asks for, and report that size.
    // A size no signature has is not followed; closing the session ends
    // the operation instead.
    if (escritos > kMaxAssinatura) {
      soltarSessao(estado);
      return {kFalhaInterna, 0};
    }
    Bytes resto(escritos);
    CK_ULONG n = resto.size();
    (void)f->C_Sign(estado.sessao, dados.data(), dados.size(), resto.data(), &n);
    return {kBufferPequeno, static_cast<std::uint32_t>(escritos)};
  }
  if (rv != CKR_OK) {
    Status s = traduzir(rv).status;
    CK_TOKEN_INFO info{};
    // A key gone with its token reads as an invalid handle: the token says which.
    if (sessaoPerdida(rv) || rv == CKR_USER_NOT_LOGGED_IN ||
        f->C_GetTokenInfo(estado.id.slot, &info) != CKR_OK || !estado.id.mesmoToken(info)) {
      soltarSessao(estado);
      if (rv != CKR_USER_NOT_LOGGED_IN) s = kTokenRemovido;
    }
    return {s, 0};
  }
  // More than the buffer holds is not what the module wrote.
  if (escritos > saida.size()) return {kFalhaInterna, 0};
  return {0, static_cast<std::uint32_t>(escritos)};
}

Status ApiPkcs11::liberarChave(Chave chave) {
  std::shared_ptr<const ChaveToken> k;  // released outside the lock
  std::lock_guard t(mu_);
  auto it = chaves_.find(chave);
  if (it == chaves_.end()) return kHandleInvalido;
  k = std::move(it->second);
  chaves_.erase(it);
  return 0;
}

}  // namespace orvalis::platform::certstore::internal
