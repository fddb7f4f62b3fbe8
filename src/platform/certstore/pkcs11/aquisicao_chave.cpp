// Key acquisition: the certificate's private key found on its token, which
// is logged in first when it needs it.
#include "platform/certstore/pkcs11/certstore_pkcs11_interno.hpp"

#include <algorithm>

namespace orvalis::platform::certstore::internal {

core::Resultado<Chave> ApiPkcs11::adquirirChave(Contexto contexto, std::uint32_t flags) {
  std::shared_ptr<const CertToken> cert;
  {
    std::lock_guard t(mu_);
    auto it = contextos_.find(contexto);
    if (it == contextos_.end()) {
      return falhou(kArgumentoInvalido, "O parâmetro está incorreto.");
    }
    cert = (*it->second.foto)[it->second.indice];
  }
  const X509Dono x = lerX509(cert->der);
  std::optional<ChavePublica> publica;
  if (x != nullptr) publica = chavePublica(x.get());
  if (!publica) {
    return falhou(kNaoSuportado, "tipo de chave do certificado não suportado pelo token");
  }

  CK_TOKEN_INFO info{};
  const auto estado = TRY(estadoDoToken(cert->token, info));
  std::string quem = titular(x.get());
  if ((info.flags & CKF_LOGIN_REQUIRED) != 0) TRY(entrar(*estado, quem));
  const ChaveAchada achada = TRY(acharChave(*estado, *cert, *publica, flags));

  auto chave = std::make_shared<const ChaveToken>(
      ChaveToken{estado, achada.geracao, achada.objeto, publica->ec, publica->tamanhoAssinatura,
                 achada.pinACadaUso, std::move(quem)});
  std::lock_guard t(mu_);
  const Chave h = novoHandle();
  chaves_.emplace(h, std::move(chave));
  return h;
}

// The certificate's private key on its token: the one with the same
// CKA_ID and, when asked or when it must choose, the same public key.
core::Resultado<ApiPkcs11::ChaveAchada> ApiPkcs11::acharChave(EstadoToken& estado,
                                                              const CertToken& cert,
                                                              const ChavePublica& publica,
                                                              std::uint32_t flags) {
  std::lock_guard t(estado.mu);
  CK_SESSION_INFO info{};
  const CK_SESSION_HANDLE s = TRY(sessao(estado, info));
  CK_FUNCTION_LIST* f = estado.id.modulo;
  CK_OBJECT_CLASS classe = CKO_PRIVATE_KEY;
  std::vector<CK_OBJECT_HANDLE> candidatas;
  CK_RV rv = CKR_OK;
  if (!cert.ckaId.empty()) {
    CK_ATTRIBUTE modelo[] = {
        {CKA_CLASS, &classe, sizeof classe},
        {CKA_ID, const_cast<std::uint8_t*>(cert.ckaId.data()), cert.ckaId.size()}};
    rv = buscar(f, s, modelo, candidatas);
  }
  const bool porId = !candidatas.empty();
  if (rv == CKR_OK && !porId) {
    // Some tokens give the certificate and its key different ids.
    CK_ATTRIBUTE modelo[] = {{CKA_CLASS, &classe, sizeof classe}};
    rv = buscar(f, s, modelo, candidatas);
  }
  if (rv != CKR_OK) {
    if (sessaoPerdida(rv)) soltarSessao(estado);
    return falhou(rv);
  }
  const bool comparar = (flags & kAdquirirCompararChave) != 0 || candidatas.size() > 1 || !porId;
  // A key whose point the token hides matches by its curve alone, which says
  // nothing about which key it is: taken only when the token itself ties it
  // to the certificate (its id) and no other key has that id.
  const bool soCurva = porId && candidatas.size() == 1;
  for (CK_OBJECT_HANDLE k : candidatas) {
    if (!comparar || confere(f, s, k, publica, soCurva)) {
      const auto sempre = deBytes<CK_BBOOL>(atributo(f, s, k, CKA_ALWAYS_AUTHENTICATE));
      return ChaveAchada{k, estado.geracao, sempre == CK_TRUE};
    }
  }
  if (porId) {
    return falhou(kChaveDiferente, "a chave privada do token não corresponde ao certificado");
  }
  return falhou(kSemChave, "chave privada do certificado não encontrada no token");
}

// Whether private key `k` belongs to the certificate's public key.
bool ApiPkcs11::confere(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE k,
                        const ChavePublica& publica, bool soCurva) {
  constexpr CK_ATTRIBUTE_TYPE kLidos[] = {CKA_KEY_TYPE, CKA_MODULUS,   CKA_PUBLIC_EXPONENT,
                                          CKA_EC_POINT, CKA_EC_PARAMS, CKA_ID};
  auto v = atributos(f, s, k, kLidos);
  const auto tipo = deBytes<CK_KEY_TYPE>(v[0]);
  if (!publica.ec) {
    // The modulus names the key; some tokens keep no public exponent on
    // the private key.
    return tipo == CKK_RSA && v[1] &&
           std::ranges::equal(semZeros(*v[1]), semZeros(publica.modulo)) &&
           (!v[2] || std::ranges::equal(semZeros(*v[2]), semZeros(publica.expoente)));
  }
  if (tipo != CKK_EC) return false;
  // The point is the public key's; some modules show it on the private key too.
  std::optional<Bytes> ponto = std::move(v[3]);
  if (!ponto && v[5]) {
    CK_OBJECT_CLASS classe = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE modelo[] = {{CKA_CLASS, &classe, sizeof classe},
                             {CKA_ID, v[5]->data(), v[5]->size()}};
    std::vector<CK_OBJECT_HANDLE> publicas;
    if (buscar(f, s, modelo, publicas) == CKR_OK) {
      for (CK_OBJECT_HANDLE p : publicas) {
        if ((ponto = atributo(f, s, p, CKA_EC_POINT))) break;
      }
    }
  }
  if (ponto) return pontoEC(std::move(*ponto)) == publica.ponto;
  // Without a point anywhere, the curve is all there is to compare.
  return soCurva && v[4] && !publica.parametros.empty() && *v[4] == publica.parametros;
}

}  // namespace orvalis::platform::certstore::internal
