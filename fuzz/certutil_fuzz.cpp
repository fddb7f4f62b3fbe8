// libFuzzer target for the description of a certificate that /certificados
// shows: arbitrary bytes as DER, then, for what parses, the Info record and
// its JSON. Checked beyond not crashing:
// - the identifier is the SHA-256 of exactly the input, in 64 lower-case
//   hexadecimal digits;
// - "documento" is what the pattern :(\d{11}|\d{14})$ finds at the end of
//   "titular";
// - "validade" is notAfter as OpenSSL reads it, in RFC 3339 with Z;
// - "valido" follows the key-usage bits as OpenSSL decodes the extension;
// - "certificado_der" decodes to the input, and the JSON parses back to the
//   record.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "certutil/certutil.hpp"
#include "core/codificacao.hpp"
#include "modelo_json.hpp"

namespace {

using namespace orvalis;

void exigir(bool condicao, const char* o_que) {
  if (condicao) return;
  std::fprintf(stderr, "propriedade violada: %s\n", o_que);
  std::abort();
}

std::string sha256Hex(std::span<const std::uint8_t> dados) {
  unsigned char d[32];
  std::size_t n = 0;
  exigir(EVP_Q_digest(nullptr, "SHA256", nullptr, dados.data(), dados.size(), d, &n) == 1,
         "SHA-256");
  static constexpr char kDigitos[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += kDigitos[d[i] >> 4];
    s += kDigitos[d[i] & 0xF];
  }
  return s;
}

// The key-usage rule from the extension as OpenSSL decodes it on its own: no
// extension, or none of the nine named bits set, or digitalSignature (bit 0)
// or contentCommitment (bit 1). An extension that does not decode, or comes
// twice, allows nothing.
bool usoEsperado(X509* x) {
  int critico = 0;
  auto* uso = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x, NID_key_usage, &critico, nullptr));
  if (uso == nullptr) return critico == -1;
  bool algum = false;
  for (int i = 0; i < 9; ++i) algum = algum || ASN1_BIT_STRING_get_bit(uso, i) == 1;
  const bool assinatura =
      ASN1_BIT_STRING_get_bit(uso, 0) == 1 || ASN1_BIT_STRING_get_bit(uso, 1) == 1;
  ASN1_BIT_STRING_free(uso);
  return !algum || assinatura;
}

void descrever(std::span<const std::uint8_t> der) {
  auto c = certutil::Certificado::deDER(der);
  if (!c) return;
  exigir(std::equal(c->der().begin(), c->der().end(), der.begin(), der.end()),
         "bytes do certificado diferem da entrada");

  const certutil::Info info = certutil::Descrever(*c, "A3");
  exigir(info.ID == sha256Hex(der), "identificador não é o SHA-256 da entrada");
  exigir(info.Tipo == "A3", "tipo");

  static const std::regex kDocumento(":([0-9]{11}|[0-9]{14})$");
  std::smatch m;
  const std::string esperado =
      std::regex_search(info.Titular, m, kDocumento) ? m[1].str() : std::string();
  exigir(info.Documento == esperado, "documento difere do padrão");

  std::tm tm{};
  exigir(ASN1_TIME_to_tm(X509_get0_notAfter(c->x509()), &tm) == 1, "notAfter ilegível aceito");
  char validade[64];
  std::snprintf(validade, sizeof validade, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  exigir(info.Validade == validade, "validade difere do notAfter");

  exigir(info.Valido == usoEsperado(c->x509()), "valido difere dos bits de uso da chave");

  auto b64 = core::deBase64(info.CertificadoDER);
  exigir(b64 && std::equal(b64->begin(), b64->end(), der.begin(), der.end()),
         "certificado_der não decodifica à entrada");

  std::string json;
  certutil::EscreverJson(json, info);
  const auto lido = nlohmann::json::parse(json, nullptr, false);
  exigir(lido.is_object() && lido.size() == 8, "JSON do certificado não é um objeto de 8 membros");
  for (const auto& [chave, valor] : {std::pair{"id", info.ID},
                                     {"tipo", info.Tipo},
                                     {"titular", info.Titular},
                                     {"documento", info.Documento},
                                     {"emissor", info.Emissor},
                                     {"validade", info.Validade},
                                     {"certificado_der", info.CertificadoDER}}) {
    exigir(lido.contains(chave) && lido[chave].is_string(), "membro de texto ausente");
    if (fuzz::utf8Valido(valor)) {
      exigir(lido[chave].get<std::string>() == valor, "membro do JSON difere do registro");
    }
  }
  exigir(lido.contains("valido") && lido["valido"] == info.Valido, "valido no JSON");

  // What the signing side asks of a certificate.
  if (EVP_PKEY* k = c->chavePublica()) (void)EVP_PKEY_get_bits(k);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  descrever({dados, tamanho});
  ERR_clear_error();
  return 0;
}
