#include "certutil/certutil.hpp"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "comum/certificados.hpp"

namespace orvalis::certutil {
namespace {

using namespace std::chrono;
using teste::OpcoesCertificado;

Certificado certificado(EVP_PKEY* chave, const OpcoesCertificado& o) {
  auto x = teste::gerarCertificado(chave, o);
  return Certificado::deDER(teste::der(x.get())).value();
}

class CertutilTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { chave_ = teste::gerarChave(teste::TipoChave::P256).release(); }
  static void TearDownTestSuite() { EVP_PKEY_free(chave_); }
  static EVP_PKEY* chave_;
};
EVP_PKEY* CertutilTest::chave_ = nullptr;

TEST(ExtrairDocumento, CpfOuCnpjNoFimDoNome) {
  const struct {
    const char* cn;
    const char* documento;
  } casos[] = {
      {"FULANO DE TAL:12345678901", "12345678901"},
      {"EMPRESA LTDA:12345678000199", "12345678000199"},
      {"A:B:12345678901", "12345678901"},
      {":12345678901", "12345678901"},
      {"FULANO:1234567890", ""},       // 10
      {"FULANO:123456789012", ""},     // 12
      {"FULANO:1234567890123", ""},    // 13
      {"FULANO:123456789012345", ""},  // 15
      {"FULANO:12345678901 ", ""},     // trailing space
      {"FULANO:1234567890A", ""},
      {"FULANO 12345678901", ""},    // no colon
      {"FULANO:12345678901:X", ""},  // digits not at the end
      {"FULANO:12345678901\n", ""},
      {"FULANO:١٢٣٤٥٦٧٨٩٠١", ""},  // non-ASCII digits
      {"", ""},
  };
  for (const auto& c : casos) EXPECT_EQ(ExtrairDocumento(c.cn), c.documento) << c.cn;
}

TEST_F(CertutilTest, UsoDeAssinatura) {
  const struct {
    std::optional<std::string> uso;
    bool valido;
  } casos[] = {
      {std::nullopt, true},           {"digitalSignature", true},
      {"nonRepudiation", true},       {"critical,digitalSignature,keyEncipherment", true},
      {"keyEncipherment", false},     {"keyEncipherment,dataEncipherment", false},
      {"keyCertSign,cRLSign", false},
  };
  for (const auto& c : casos) {
    OpcoesCertificado o;
    o.usoDeChave = c.uso;
    EXPECT_EQ(PossuiUsoDeAssinatura(certificado(chave_, o)), c.valido) << c.uso.value_or("(none)");
  }
}

// The certificate with one more extension whose value is the given DER, signed again.
Certificado comExtensaoCrua(EVP_PKEY* chave, const OpcoesCertificado& o, int nid,
                            const std::vector<std::uint8_t>& valor) {
  auto x = teste::gerarCertificado(chave, o);
  ASN1_OCTET_STRING* dados = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(dados, valor.data(), static_cast<int>(valor.size()));
  X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, nid, 0, dados);
  X509_add_ext(x.get(), ext, -1);
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(dados);
  X509_sign(x.get(), chave, EVP_sha256());
  return Certificado::deDER(teste::der(x.get())).value();
}

// The key-usage extension is read as it stands, whatever the rest of the
// certificate holds: another malformed extension must not make a key kept
// for certificates look like a signing key.
TEST_F(CertutilTest, UsoDeAssinaturaPelaPropriaExtensao) {
  const std::vector<std::uint8_t> akidMalformado = {0x30, 0x03, 0x01, 0x01, 0xFF};
  const struct {
    const char* caso;
    std::optional<std::string> uso;
    int nid;
    std::vector<std::uint8_t> extra;
    bool valido;
  } casos[] = {
      {"keyCertSign com outra extensão malformada", "keyCertSign,cRLSign",
       NID_authority_key_identifier, akidMalformado, false},
      {"digitalSignature com outra extensão malformada", "digitalSignature",
       NID_authority_key_identifier, akidMalformado, true},
      {"só o bit 9, que não nomeia uso",
       std::nullopt,
       NID_key_usage,
       {0x03, 0x03, 0x06, 0x00, 0x40},
       true},
      {"uso de chave repetido", "digitalSignature", NID_key_usage, {0x03, 0x02, 0x07, 0x80}, false},
      {"uso de chave que não decodifica", std::nullopt, NID_key_usage, {0x04, 0x00}, false},
  };
  for (const auto& c : casos) {
    OpcoesCertificado o;
    o.usoDeChave = c.uso;
    EXPECT_EQ(PossuiUsoDeAssinatura(comExtensaoCrua(chave_, o, c.nid, c.extra)), c.valido)
        << c.caso;
  }
}

TEST_F(CertutilTest, DescricaoCompleta) {
  OpcoesCertificado o;
  o.titular = "JOSÉ DA SILVA:12345678901";
  o.emissor = "AC ÓRGÃO v5";
  o.inicio = sys_days{2020y / 1 / 1};
  o.fim = sys_days{2021y / March / 14} + 18h + 30min + 5s;  // long past: dates don't matter
  auto x = teste::gerarCertificado(chave_, o);
  const auto der = teste::der(x.get());
  const Certificado c = Certificado::deDER(der).value();

  const Info i = Descrever(c, "A1");
  std::uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), d);
  EXPECT_EQ(i.ID, core::hex(d));
  EXPECT_EQ(i.ID.size(), 64u);
  EXPECT_EQ(i.ID, FingerprintID(c));
  EXPECT_EQ(i.Tipo, "A1");
  EXPECT_EQ(i.Titular, "JOSÉ DA SILVA:12345678901");
  EXPECT_EQ(i.Documento, "12345678901");
  EXPECT_EQ(i.Emissor, "AC ÓRGÃO v5");
  EXPECT_EQ(i.Validade, "2021-03-14T18:30:05Z");
  EXPECT_TRUE(i.Valido);
  EXPECT_EQ(i.CertificadoDER, core::base64(der));
  EXPECT_EQ(i.CertificadoDER.find('\n'), std::string::npos);

  // The same bytes give the same identifier, wherever they come from.
  EXPECT_EQ(Descrever(Certificado::deX509(x.get()).value(), "A3").ID, i.ID);
}

TEST_F(CertutilTest, NomeComumVazio) {
  OpcoesCertificado o;
  o.titular = "";
  o.emissor = "";
  const Info i = Descrever(certificado(chave_, o), "A3");
  EXPECT_EQ(i.Titular, "");
  EXPECT_EQ(i.Documento, "");
  EXPECT_EQ(i.Emissor, "");
  EXPECT_EQ(i.ID.size(), 64u);
  EXPECT_FALSE(i.Validade.empty());
}

TEST(Certificado, BytesInvalidosSaoRecusados) {
  const std::vector<core::Bytes> casos = {{}, {0x30}, {0x30, 0x03, 0x02, 0x01, 0x01}, {'o', 'i'}};
  for (const auto& b : casos) EXPECT_FALSE(Certificado::deDER(b).has_value());

  auto chave = teste::gerarChave(teste::TipoChave::P256);
  auto der = teste::der(teste::gerarCertificado(chave.get()).get());
  der.push_back(0);
  EXPECT_FALSE(Certificado::deDER(der).has_value()) << "trailing bytes";
  der.pop_back();
  der.resize(der.size() - 1);
  EXPECT_FALSE(Certificado::deDER(der).has_value()) << "truncated";
}

TEST(Formatar, DataUTC) {
  EXPECT_EQ(formatarUTC(sys_days{2027y / March / 14} + 18h + 30min), "2027-03-14T18:30:00Z");
  EXPECT_EQ(formatarUTC(sys_days{1999y / December / 31} + 23h + 59min + 59s),
            "1999-12-31T23:59:59Z");
  EXPECT_EQ(formatarUTC(sys_days{2050y / January / 1}), "2050-01-01T00:00:00Z");
}

TEST(InfoJson, CamposNaOrdemComEscapes) {
  const Info i{"ab",          "A1",       "<Zé & Cia>:12345678901",
               "12345678901", "AC \"X\"", "2027-03-14T18:30:00Z",
               false,         "AAEC"};
  std::string s;
  EscreverJson(s, i);
  EXPECT_EQ(s,
            R"({"id":"ab","tipo":"A1","titular":"\u003cZé \u0026 Cia\u003e:12345678901",)"
            R"("documento":"12345678901","emissor":"AC \"X\"","validade":"2027-03-14T18:30:00Z",)"
            R"("valido":false,"certificado_der":"AAEC"})");
}

}  // namespace
}  // namespace orvalis::certutil
