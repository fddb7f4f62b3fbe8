#include "signer/gerenciador.hpp"

namespace orvalis::signer {

namespace {

core::Resultado<core::Bytes> assinar(Signer& s, std::span<const std::uint8_t> digest, Hash h) {
  auto r = s.Sign(digest, OpcoesAssinatura{.hash = h});
  if (!r)
    return std::unexpected(
        core::envolver("operação de assinatura recusada pelo token/certificado", r.error()));
  return r;
}

// Closes an identity on every way out of a scope.
struct Fechamento {
  Identidade& id;
  ~Fechamento() { id.Fechar(); }
};

}  // namespace

core::Resultado<Hash> opcoesAssinatura(std::string_view a) {
  if (a.empty() || a == "sha256" || a == "SHA256") return Hash::SHA256;
  if (a == "sha384" || a == "SHA384") return Hash::SHA384;
  if (a == "sha512" || a == "SHA512") return Hash::SHA512;
  return core::falha("algoritmo de hash não suportado: {}", a);
}

core::Resultado<Hash> ValidarTamanhoHash(std::span<const std::uint8_t> digest,
                                         std::string_view algoritmo) {
  const Hash h = TRY(opcoesAssinatura(algoritmo));
  if (digest.size() == tamanho(h)) return h;
  return core::falha("hash com tamanho incompatível com {}: esperado {} bytes, recebido {}",
                     algoritmo, tamanho(h), digest.size());
}

core::Resultado<core::Bytes> PlanoAssinatura::Assinar() {
  if (a1_) {
    auto s = a1_->Signer();
    if (!s) return std::unexpected(core::envolver("obter signer A1", s.error()));
    return assinar(**s, digest_, hash_);
  }
  std::shared_ptr<Identidade> a3 = TRY(a3_->BuscarPorID(id_));
  const Fechamento fechar{*a3};
  auto s = a3->Signer();
  if (!s) {
    return std::unexpected(
        core::envolver("obter signer A3 (token conectado? PIN cancelado?)", s.error()));
  }
  return assinar(**s, digest_, hash_);
}

Gerenciador::Gerenciador(std::shared_ptr<platform::certstore::Api> loja, OpcoesA1 opcoesA1)
    : a3_(std::move(loja)), a1_(std::move(opcoesA1)) {}

core::Resultado<std::vector<certutil::Info>> Gerenciador::Listar() const {
  std::vector<certutil::Info> lista;
  if (auto a3 = a3_.Listar()) {
    for (const auto& id : *a3) {
      lista.push_back(Info(*id));
      id->Fechar();
    }
  }
  for (const auto& id : a1_.Listar()) lista.push_back(Info(*id));
  return lista;
}

core::Resultado<PlanoAssinatura> Gerenciador::PlanejarAssinatura(std::string_view id,
                                                                 core::Bytes digest,
                                                                 std::string_view algoritmo) const {
  const Hash h = TRY(ValidarTamanhoHash(digest, algoritmo));
  if (auto a1 = a1_.Buscar(id)) {
    const Execucao onde = a1->AssinaturaBarata() ? Execucao::Imediata : Execucao::CPU;
    return PlanoAssinatura(onde, h, std::move(digest), std::move(a1), {}, a3_);
  }
  return PlanoAssinatura(Execucao::Bloqueante, h, std::move(digest), nullptr, std::string(id), a3_);
}

core::Resultado<core::Bytes> Gerenciador::AssinarHash(std::string_view id,
                                                      std::span<const std::uint8_t> digest,
                                                      std::string_view algoritmo) {
  PlanoAssinatura plano =
      TRY(PlanejarAssinatura(id, core::Bytes(digest.begin(), digest.end()), algoritmo));
  return plano.Assinar();
}

}  // namespace orvalis::signer
