// libFuzzer target for the PKCS #12 decoder and the A1 signer: arbitrary bytes
// with a fixed password, then the same bytes with their MAC recomputed for
// that password, so that mutations also reach the safes, bags and keys that
// sit behind the MAC. Whatever decodes is asked to sign.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include "signer/a1.hpp"
#include "signer/pkcs12.hpp"

namespace {

using namespace orvalis;

constexpr char kSenha[] = "fuzz";

// The bytes with a fresh MAC (one iteration) under kSenha, or nothing when
// OpenSSL cannot parse them or compute it.
std::optional<std::vector<std::uint8_t>> comMacRefeito(std::span<const std::uint8_t> dados) {
  const unsigned char* p = dados.data();
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(dados.size()));
  if (p12 == nullptr) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> saida;
  if (PKCS12_set_mac(p12, kSenha, -1, nullptr, 0, 1, EVP_sha256()) == 1) {
    unsigned char* der = nullptr;
    const int n = i2d_PKCS12(p12, &der);
    if (n > 0) saida.emplace(der, der + n);
    OPENSSL_free(der);
  }
  PKCS12_free(p12);
  return saida;
}

void decodificarEAssinar(std::span<const std::uint8_t> dados) {
  auto conteudo = signer::decodificarPFX(dados, kSenha);
  if (!conteudo) return;
  signer::identidadeA1 identidade(conteudo->certificado, std::move(conteudo->chave));
  auto assinador = identidade.Signer();
  if (!assinador) return;
  const std::vector<std::uint8_t> digest(64, 0xA5);
  for (signer::Hash h : {signer::Hash::SHA256, signer::Hash::SHA512}) {
    signer::OpcoesAssinatura o;
    o.hash = h;
    (void)(*assinador)->Sign(std::span(digest).first(signer::tamanho(h)), o);
    o.pss = true;
    (void)(*assinador)->Sign(std::span(digest).first(signer::tamanho(h)), o);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  static const bool provedores = (signer::carregarProvedoresOpenSSL(), true);
  (void)provedores;
  const std::span<const std::uint8_t> entrada(dados, tamanho);
  decodificarEAssinar(entrada);
  if (auto refeito = comMacRefeito(entrada)) decodificarEAssinar(*refeito);
  ERR_clear_error();
  return 0;
}
