#include "tlsutil/tlsutil.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "comum/certificados.hpp"
#include "comum/pasta_temporaria.hpp"
#include "comum/sistema.hpp"
#include "core/codificacao.hpp"

namespace orvalis::tlsutil {
namespace {

using namespace std::chrono;
using core::Bytes;
using teste::lerTudo;
using teste::PastaTemporaria;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kHoje = sys_days{year{2025} / March / 14} + hours(18) + minutes(30);

sys_seconds quando(int a, unsigned m, unsigned d, int h, int min, int s) {
  return sys_days{year{a} / month{m} / day{d}} + hours(h) + minutes(min) + seconds(s);
}

teste::X509Ptr x509(const Bytes& der) {
  const unsigned char* p = der.data();
  teste::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) throw std::runtime_error("d2i_X509");
  return x;
}

sys_seconds instante(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) throw std::runtime_error("ASN1_TIME_to_tm");
  return sys_days{year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                  day{static_cast<unsigned>(tm.tm_mday)}} +
         hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec);
}

std::string serial(X509* x) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  char* h = BN_bn2hex(bn);
  std::string s = h;
  OPENSSL_free(h);
  BN_free(bn);
  return s;
}

Bytes dadosDaExtensao(X509* x, int nid, bool* critica = nullptr) {
  const int i = X509_get_ext_by_NID(x, nid, -1);
  if (i < 0) return {};
  X509_EXTENSION* e = X509_get_ext(x, i);
  if (critica != nullptr) *critica = X509_EXTENSION_get_critical(e) == 1;
  const ASN1_OCTET_STRING* d = X509_EXTENSION_get_data(e);
  return Bytes(ASN1_STRING_get0_data(d), ASN1_STRING_get0_data(d) + ASN1_STRING_length(d));
}

// The subject alternative names as "DNS:x" and "IP:<hex of the bytes>".
std::vector<std::string> nomesAlternativos(X509* x) {
  auto* nomes =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  std::vector<std::string> r;
  for (int i = 0; i < sk_GENERAL_NAME_num(nomes); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(nomes, i);
    int tipo = 0;
    const auto* s = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(n, &tipo));
    const std::span<const std::uint8_t> b(ASN1_STRING_get0_data(s),
                                          static_cast<std::size_t>(ASN1_STRING_length(s)));
    if (tipo == GEN_DNS) {
      r.push_back("DNS:" + std::string(b.begin(), b.end()));
    } else if (tipo == GEN_IPADD) {
      r.push_back("IP:" + core::hex(b));
    } else {
      r.push_back("outro");
    }
  }
  GENERAL_NAMES_free(nomes);
  return r;
}

// The DER inside a text that must be exactly one PEM block of `tipo` with
// 64-character lines.
Bytes blocoUnico(const std::string& texto, const std::string& tipo) {
  const std::string inicio = "-----BEGIN " + tipo + "-----\n";
  const std::string fim = "-----END " + tipo + "-----\n";
  EXPECT_THAT(texto, StartsWith(inicio));
  EXPECT_TRUE(texto.ends_with(fim)) << texto;
  if (!texto.starts_with(inicio) || !texto.ends_with(fim)) return {};
  const std::string corpo = texto.substr(inicio.size(), texto.size() - inicio.size() - fim.size());
  std::size_t pos = 0;
  while (pos < corpo.size()) {
    const std::size_t nl = corpo.find('\n', pos);
    const std::size_t n = nl - pos;
    if (nl + 1 < corpo.size()) {
      EXPECT_EQ(n, 64u) << "linha interna em " << pos;
    } else {
      EXPECT_LE(n, 64u);
    }
    pos = nl + 1;
  }
  auto der = core::deBase64(corpo);
  EXPECT_TRUE(der.has_value());
  return der.value_or(Bytes{});
}

class TlsutilTest : public ::testing::Test {
 protected:
  std::string dados() const { return pasta_ / "dados"; }
  std::string pastaTls() const { return pasta_ / "dados/tls"; }
  std::string crt() const { return pasta_ / "dados/tls/agente.crt"; }
  std::string key() const { return pasta_ / "dados/tls/agente.key"; }

  ParCertificado obter(sys_time<nanoseconds> agora, const std::string& dominio = "",
                       const std::string& certUsuario = "", const std::string& chaveUsuario = "") {
    auto r = internal::obterCertificado(dados(), certUsuario, chaveUsuario, dominio,
                                        time_point_cast<system_clock::duration>(agora));
    if (!r) {
      ADD_FAILURE() << r.error().mensagem();
      return {};
    }
    return std::move(*r);
  }

  PastaTemporaria pasta_;
};

TEST_F(TlsutilTest, PrimeiroInicioCriaPastaEArquivos) {
  const ParCertificado par = obter(kHoje);

  if (teste::kModosPosix) {
    EXPECT_EQ(teste::permissoes(dados()), 0700u);
  }
  if (teste::kModosPosix) {
    EXPECT_EQ(teste::permissoes(pastaTls()), 0700u);
  }
  if (teste::kModosPosix) {
    EXPECT_EQ(teste::permissoes(crt()), 0600u);
  }
  if (teste::kModosPosix) {
    EXPECT_EQ(teste::permissoes(key()), 0600u);
  }

  const Bytes der = blocoUnico(lerTudo(crt()), "CERTIFICATE");
  blocoUnico(lerTudo(key()), "EC PRIVATE KEY");
  ASSERT_EQ(par.cadeia.size(), 1u);
  EXPECT_EQ(par.cadeia[0], der);
  ASSERT_TRUE(par.chave);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(x509(der).get()), par.chave.get()), 1);
  EXPECT_TRUE(internal::aindaValido(par, kHoje));
}

// One freshly generated pair, read back from its files.
struct Gerado {
  teste::X509Ptr cert;
  Bytes chaveDer;  // SEC 1 DER from agente.key
  teste::Chave chave;
};

Gerado gerar(const PastaTemporaria& pasta, sys_time<nanoseconds> agora,
             const std::string& dominio = "") {
  const std::string crt = pasta / "a.crt";
  const std::string key = pasta / "a.key";
  auto r = internal::gerarAutoAssinado(crt, key, dominio,
                                       time_point_cast<system_clock::duration>(agora));
  if (!r) throw std::runtime_error(r.error().mensagem());
  auto par = internal::carregarPar(crt, key);
  if (!par) throw std::runtime_error(par.error().mensagem());
  return {x509(blocoUnico(lerTudo(crt), "CERTIFICATE")), blocoUnico(lerTudo(key), "EC PRIVATE KEY"),
          teste::Chave(par->chave.release())};
}

TEST(Perfil, VersaoAssinaturaENomes) {
  PastaTemporaria pasta;
  const Gerado g = gerar(pasta, kHoje);
  X509* x = g.cert.get();

  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  // ecdsa-with-SHA256 identifiers carry no parameters, in both places.
  const X509_ALGOR* algs[] = {X509_get0_tbs_sigalg(x), nullptr};
  X509_get0_signature(nullptr, &algs[1], x);
  for (const X509_ALGOR* a : algs) {
    const ASN1_OBJECT* oid = nullptr;
    int tipoParametro = 0;
    X509_ALGOR_get0(&oid, &tipoParametro, nullptr, a);
    EXPECT_EQ(OBJ_obj2nid(oid), NID_ecdsa_with_SHA256);
    EXPECT_EQ(tipoParametro, V_ASN1_UNDEF);
  }
  EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);

  const X509_NAME* sujeito = X509_get_subject_name(x);
  ASSERT_EQ(X509_NAME_entry_count(sujeito), 2);
  const struct {
    int nid;
    const char* valor;
  } esperado[] = {{NID_organizationName, "Orvalis"},
                  {NID_commonName, "Orvalis Assinador (agente local)"}};
  for (int i = 0; i < 2; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(sujeito, i);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), esperado[i].nid);
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                          static_cast<std::size_t>(ASN1_STRING_length(s))),
              esperado[i].valor);
  }
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x), sujeito), 0);
}

TEST(Perfil, SerialAleatorioNaoNegativoAbaixoDe2a128) {
  PastaTemporaria pasta;
  std::set<std::string> vistos;
  int maiorBits = 0;
  // Half the draws have the top bit set; 32 draws all missing it is a 2^-32 event.
  for (int i = 0; i < 32; ++i) {
    const Gerado g = gerar(pasta, kHoje);
    const ASN1_INTEGER* s = X509_get0_serialNumber(g.cert.get());
    EXPECT_EQ(ASN1_STRING_type(s), V_ASN1_INTEGER) << "serial negativo";
    BIGNUM* bn = ASN1_INTEGER_to_BN(s, nullptr);
    EXPECT_FALSE(BN_is_negative(bn));
    EXPECT_LE(BN_num_bits(bn), 128);
    maiorBits = std::max(maiorBits, BN_num_bits(bn));
    BN_free(bn);
    vistos.insert(serial(g.cert.get()));
  }
  EXPECT_EQ(maiorBits, 128);
  EXPECT_EQ(vistos.size(), 32u);
}

TEST(Perfil, ValidadeDeUmaHoraAntesADoisAnosCivis) {
  const struct {
    sys_time<nanoseconds> agora;
    sys_seconds inicio;
    sys_seconds fim;
  } casos[] = {
      {kHoje, quando(2025, 3, 14, 17, 30, 0), quando(2027, 3, 14, 18, 30, 0)},
      // Two years across a 29 February are 731 days, not 730.
      {quando(2023, 3, 14, 0, 30, 0), quando(2023, 3, 13, 23, 30, 0),
       quando(2025, 3, 14, 0, 30, 0)},
      // 29 February with no match two years later overflows into 1 March;
      // fractions of a second are dropped.
      {quando(2024, 2, 29, 12, 0, 0) + milliseconds(999), quando(2024, 2, 29, 11, 0, 0),
       quando(2026, 3, 1, 12, 0, 0)},
      {quando(2048, 12, 31, 23, 0, 0), quando(2048, 12, 31, 22, 0, 0),
       quando(2050, 12, 31, 23, 0, 0)},
  };
  PastaTemporaria pasta;
  for (const auto& c : casos) {
    SCOPED_TRACE(fmt::format("{}", c.agora.time_since_epoch().count()));
    const Gerado g = gerar(pasta, c.agora);
    const ASN1_TIME* inicio = X509_get0_notBefore(g.cert.get());
    const ASN1_TIME* fim = X509_get0_notAfter(g.cert.get());
    EXPECT_EQ(instante(inicio), c.inicio);
    EXPECT_EQ(instante(fim), c.fim);
    // RFC 5280: UTCTime through 2049, GeneralizedTime from 2050.
    for (const ASN1_TIME* t : {inicio, fim}) {
      EXPECT_EQ(ASN1_STRING_type(t), instante(t) < quando(2050, 1, 1, 0, 0, 0)
                                         ? V_ASN1_UTCTIME
                                         : V_ASN1_GENERALIZEDTIME);
    }
  }
}

TEST(Perfil, ExtensoesExatas) {
  PastaTemporaria pasta;
  const Gerado g = gerar(pasta, kHoje);
  X509* x = g.cert.get();

  // Key usage, extended key usage and alternative names, nothing more.
  EXPECT_EQ(X509_get_ext_count(x), 3);
  bool critica = false;
  // BIT STRING, 5 unused bits, 101xxxxx: digitalSignature and keyEncipherment.
  EXPECT_EQ(dadosDaExtensao(x, NID_key_usage, &critica), (Bytes{0x03, 0x02, 0x05, 0xa0}));
  EXPECT_TRUE(critica);
  // SEQUENCE { id-kp-serverAuth }
  EXPECT_EQ(dadosDaExtensao(x, NID_ext_key_usage),
            (Bytes{0x30, 0x0a, 0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01}));
  for (const int ausente :
       {NID_basic_constraints, NID_subject_key_identifier, NID_authority_key_identifier,
        NID_certificate_policies, NID_crl_distribution_points, NID_info_access}) {
    EXPECT_LT(X509_get_ext_by_NID(x, ausente, -1), 0) << OBJ_nid2sn(ausente);
  }
  EXPECT_EQ(X509_check_ca(x), 0);
}

TEST(Perfil, NomesAlternativos) {
  const struct {
    std::string dominio;
    std::vector<std::string> nomes;
  } casos[] = {
      {"", {"DNS:localhost", "IP:7f000001", "IP:00000000000000000000000000000001"}},
      {"assinador.exemplo.com.br",
       {"DNS:localhost", "DNS:assinador.exemplo.com.br", "IP:7f000001",
        "IP:00000000000000000000000000000001"}},
  };
  PastaTemporaria pasta;
  for (const auto& c : casos) {
    const Gerado g = gerar(pasta, kHoje, c.dominio);
    EXPECT_EQ(nomesAlternativos(g.cert.get()), c.nomes) << c.dominio;
  }
}

TEST(Perfil, ChaveP256EmSec1) {
  PastaTemporaria pasta;
  const Gerado g = gerar(pasta, kHoje);
  EVP_PKEY* publica = X509_get0_pubkey(g.cert.get());
  ASSERT_EQ(EVP_PKEY_get_base_id(publica), EVP_PKEY_EC);
  char curva[64] = {};
  ASSERT_EQ(EVP_PKEY_get_group_name(publica, curva, sizeof curva, nullptr), 1);
  EXPECT_STREQ(curva, "prime256v1");
  EXPECT_EQ(EVP_PKEY_eq(publica, g.chave.get()), 1);

  // ECPrivateKey { version 1, privateKey (32 bytes), [0] prime256v1, [1] public key }
  const Bytes& d = g.chaveDer;
  ASSERT_EQ(d.size(), 121u);
  EXPECT_EQ(Bytes(d.begin(), d.begin() + 7), (Bytes{0x30, 0x77, 0x02, 0x01, 0x01, 0x04, 0x20}));
  EXPECT_EQ(Bytes(d.begin() + 39, d.begin() + 51),
            (Bytes{0xa0, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07}));
  EXPECT_EQ(Bytes(d.begin() + 51, d.begin() + 56), (Bytes{0xa1, 0x44, 0x03, 0x42, 0x00}));
  Bytes ponto(65);
  std::size_t n = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(publica, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                            ponto.data(), ponto.size(), &n),
            1);
  EXPECT_EQ(Bytes(d.begin() + 56, d.end()), ponto);
}

TEST_F(TlsutilTest, RenovaComTrintaDiasOuMenos) {
  const struct {
    const char* nome;
    seconds antesDoFim;  // agora = notAfter − this
    bool renova;
  } casos[] = {
      {"31 dias", hours(24 * 31), false}, {"30 dias e 1 s", hours(720) + seconds(1), false},
      {"30 dias", hours(720), true},      {"1 dia", hours(24), true},
      {"vencido", -hours(24), true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    std::filesystem::remove_all(dados());
    const ParCertificado primeiro = obter(kHoje);
    const auto x = x509(primeiro.cadeia.at(0));
    const std::string crtAntes = lerTudo(crt());
    const std::string keyAntes = lerTudo(key());
    const auto agora = instante(X509_get0_notAfter(x.get())) - c.antesDoFim;

    const ParCertificado segundo = obter(agora);
    ASSERT_EQ(segundo.cadeia.size(), 1u);
    const auto y = x509(segundo.cadeia[0]);
    if (c.renova) {
      EXPECT_NE(serial(y.get()), serial(x.get()));
      EXPECT_NE(lerTudo(crt()), crtAntes);
      EXPECT_NE(lerTudo(key()), keyAntes);
      EXPECT_EQ(instante(X509_get0_notBefore(y.get())), agora - hours(1));
    } else {
      EXPECT_EQ(segundo.cadeia[0], primeiro.cadeia[0]);
      EXPECT_EQ(lerTudo(crt()), crtAntes);
      EXPECT_EQ(lerTudo(key()), keyAntes);
    }
    EXPECT_EQ(blocoUnico(lerTudo(crt()), "CERTIFICATE"), segundo.cadeia[0]);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(y.get()), segundo.chave.get()), 1);
  }
}

TEST_F(TlsutilTest, ParGuardadoDefeituosoEhSubstituido) {
  PastaTemporaria outra;
  const std::string chaveDeOutroPar = [&] {
    gerar(outra, kHoje);
    return lerTudo(outra / "a.key");
  }();
  // Each spoils the stored pair at (crt, key).
  const struct {
    const char* nome;
    std::function<void(const std::string&, const std::string&)> estragar;
  } casos[] = {
      {"chave de outro par",
       [&](const std::string&, const std::string& k) { teste::gravarTudo(k, chaveDeOutroPar); }},
      {"chave ausente",
       [](const std::string&, const std::string& k) { std::filesystem::remove(k); }},
      {"chave ilegível",
       [](const std::string&, const std::string& k) { teste::gravarTudo(k, "lixo\n"); }},
      {"certificado que não decodifica",
       [](const std::string& c, const std::string&) {
         teste::gravarTudo(c, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
       }},
      {"PEM truncado",
       [](const std::string& c, const std::string&) {
         const std::string s = lerTudo(c);
         teste::gravarTudo(c, s.substr(0, s.size() / 2));
       }},
      {"sem bloco CERTIFICATE",
       [](const std::string& c, const std::string& k) { teste::gravarTudo(c, lerTudo(k)); }},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    std::filesystem::remove_all(dados());
    const ParCertificado primeiro = obter(kHoje);
    const std::string serialAntes = serial(x509(primeiro.cadeia.at(0)).get());
    c.estragar(crt(), key());
    const std::string crtAntes = lerTudo(crt());
    const std::string keyAntes = lerTudo(key());

    const ParCertificado segundo = obter(kHoje + hours(1));
    ASSERT_EQ(segundo.cadeia.size(), 1u);
    EXPECT_NE(serial(x509(segundo.cadeia[0]).get()), serialAntes);
    EXPECT_NE(lerTudo(crt()), crtAntes);
    EXPECT_NE(lerTudo(key()), keyAntes);
    EXPECT_TRUE(internal::aindaValido(segundo, kHoje + hours(1)));
  }
}

TEST_F(TlsutilTest, DominioNovoSoEntraNaProximaRenovacao) {
  const ParCertificado primeiro = obter(kHoje, "um.exemplo");
  const ParCertificado segundo = obter(kHoje + days(30), "outro.exemplo");
  EXPECT_EQ(segundo.cadeia.at(0), primeiro.cadeia.at(0));
  EXPECT_EQ(nomesAlternativos(x509(segundo.cadeia[0]).get())[1], "DNS:um.exemplo");

  const ParCertificado renovado = obter(kHoje + days(2 * 365), "outro.exemplo");
  EXPECT_EQ(nomesAlternativos(x509(renovado.cadeia.at(0)).get())[1], "DNS:outro.exemplo");
}

TEST(AindaValido, FalsoSemFolhaLegivel) {
  ERR_clear_error();
  ParCertificado vazio;
  EXPECT_FALSE(internal::aindaValido(vazio, kHoje));
  ParCertificado lixo;
  lixo.cadeia.push_back(Bytes{0x30, 0x03, 0x02, 0x01, 0x01});
  EXPECT_FALSE(internal::aindaValido(lixo, kHoje));
  EXPECT_EQ(ERR_peek_error(), 0u) << "erro deixado na fila do OpenSSL";
}

// The user's own pair: a leaf issued by a small CA, its key in a chosen form.
struct ParUsuario {
  teste::Chave chaveCA = teste::gerarChave(teste::TipoChave::P256);
  teste::X509Ptr ca;
  teste::Chave chave;
  teste::X509Ptr folha;
  std::string crt;
  std::string key;

  ParUsuario(const PastaTemporaria& pasta, teste::TipoChave tipo, teste::FormatoChavePEM formato,
             teste::OpcoesCertificado opcoes = {}, const std::string& antesDaChave = "")
      : chave(teste::gerarChave(tipo)), crt(pasta / "usuario.crt"), key(pasta / "usuario.key") {
    teste::OpcoesCertificado oca;
    oca.titular = oca.emissor = "AC TESTE";
    oca.usoDeChave = "critical,keyCertSign,cRLSign";
    ca = teste::gerarCertificado(chaveCA.get(), oca);
    opcoes.titular = "localhost";
    opcoes.emissor = "AC TESTE";
    opcoes.usoDeChave = "critical,digitalSignature,keyEncipherment";
    opcoes.chaveEmissor = chaveCA.get();
    folha = teste::gerarCertificado(chave.get(), opcoes);
    teste::gravarTudo(crt, teste::pemCertificado(folha.get()) + "texto entre blocos\n" +
                               teste::pemCertificado(ca.get()));
    teste::gravarTudo(key, antesDaChave + teste::pemChave(chave.get(), formato));
  }
};

TEST_F(TlsutilTest, ParDoUsuarioIncompletoUsaOProprio) {
  const ParUsuario u(pasta_, teste::TipoChave::P256, teste::FormatoChavePEM::PKCS8);
  const struct {
    std::string cert;
    std::string chave;
  } casos[] = {
      {u.crt, ""},
      {"", u.key},
      {u.crt, pasta_ / "nao-existe.key"},
      {pasta_ / "nao-existe.crt", u.key},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.cert + " | " + c.chave);
    const ParCertificado par = obter(kHoje, "", c.cert, c.chave);
    ASSERT_EQ(par.cadeia.size(), 1u);
    EXPECT_EQ(par.cadeia[0], blocoUnico(lerTudo(crt()), "CERTIFICATE"));
  }
}

TEST_F(TlsutilTest, ParDoUsuarioQueNaoCarregaEhErro) {
  const ParUsuario u(pasta_, teste::TipoChave::P256, teste::FormatoChavePEM::Tradicional);
  const std::string chaveAlheia = pasta_ / "alheia.key";
  teste::gravarTudo(chaveAlheia, teste::pemChave(u.chaveCA.get(), teste::FormatoChavePEM::PKCS8));
  const std::string soChave = pasta_ / "so-chave.crt";
  teste::gravarTudo(soChave, lerTudo(u.key));
  const std::string umaPasta = pasta_ / "uma-pasta";
  std::filesystem::create_directory(umaPasta);

  const struct {
    std::string cert;
    std::string chave;
    std::string erro;
  } casos[] = {
      {u.crt, chaveAlheia, "não corresponde"},
      {soChave, u.key, "nenhum bloco \"CERTIFICATE\""},
#ifdef _WIN32
      // Windows refuses to open a folder as a file.
      {umaPasta, u.key, "open " + umaPasta + ": " + teste::motivo("", teste::kErroAcessoNegado)},
#else
      {umaPasta, u.key, "read " + umaPasta},
#endif
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.erro);
    auto r = internal::obterCertificado(dados(), c.cert, c.chave, "", kHoje);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().mensagem(), HasSubstr(c.erro));
    EXPECT_FALSE(std::filesystem::exists(pastaTls())) << "caiu no par próprio";
  }
}

TEST_F(TlsutilTest, ParDoUsuarioVencidoAindaEhServido) {
  teste::OpcoesCertificado o;
  o.inicio = floor<seconds>(system_clock::now()) - days(800);
  o.fim = o.inicio + days(365);
  const ParUsuario u(pasta_, teste::TipoChave::P256, teste::FormatoChavePEM::Tradicional, o);
  const ParCertificado par = obter(system_clock::now(), "", u.crt, u.key);
  ASSERT_FALSE(par.cadeia.empty());
  EXPECT_EQ(par.cadeia[0], teste::der(u.folha.get()));
}

TEST_F(TlsutilTest, ParDoUsuarioEmQualquerFormaDeChaveComCadeia) {
  const struct {
    const char* nome;
    teste::TipoChave tipo;
    teste::FormatoChavePEM formato;
    const char* rotulo;
    std::string antesDaChave;
  } casos[] = {
      {"RSA PKCS #1", teste::TipoChave::RSA2048, teste::FormatoChavePEM::Tradicional,
       "RSA PRIVATE KEY", ""},
      {"RSA PKCS #8", teste::TipoChave::RSA2048, teste::FormatoChavePEM::PKCS8, "PRIVATE KEY", ""},
      // As `openssl ecparam -genkey` writes it: the curve's block comes first.
      {"EC SEC 1", teste::TipoChave::P256, teste::FormatoChavePEM::Tradicional, "EC PRIVATE KEY",
       "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n"},
      {"EC PKCS #8", teste::TipoChave::P384, teste::FormatoChavePEM::PKCS8, "PRIVATE KEY", ""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    const ParUsuario u(pasta_, c.tipo, c.formato, {}, c.antesDaChave);
    ASSERT_THAT(lerTudo(u.key), HasSubstr(std::string("-----BEGIN ") + c.rotulo + "-----\n"));

    auto r = internal::carregarPar(u.crt, u.key);
    ASSERT_TRUE(r.has_value()) << r.error().mensagem();
    EXPECT_EQ(r->cadeia, (std::vector<Bytes>{teste::der(u.folha.get()), teste::der(u.ca.get())}));
    EXPECT_EQ(EVP_PKEY_eq(r->chave.get(), u.chave.get()), 1);
  }
}

TEST_F(TlsutilTest, PastaTlsQueNaoPodeSerCriadaEhErro) {
  std::filesystem::create_directories(dados());
  teste::gravarTudo(pastaTls(), "um arquivo comum");
  auto r = internal::obterCertificado(dados(), "", "", "", kHoje);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().mensagem(),
            "mkdir " + pastaTls() + ": " +
                teste::motivo("not a directory", teste::kErroNomeDePastaInvalido));
}

TEST_F(TlsutilTest, DominioForaDeIA5NaoGeraCertificado) {
  auto r = internal::obterCertificado(dados(), "", "", "assinação.exemplo", kHoje);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().mensagem(), StartsWith("criar certificado TLS autoassinado: "));
  ASSERT_NE(r.error().causa(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(crt()));
}

TEST(GerarAutoAssinado, CertificadoEhEscritoAntesDaChave) {
  PastaTemporaria pasta;
  const std::string crt = pasta / "agente.crt";
  const std::string key = pasta / "falta/agente.key";
  auto r = internal::gerarAutoAssinado(crt, key, "", kHoje);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().mensagem(),
            "open " + key + ": " +
                teste::motivo("no such file or directory", teste::kErroCaminhoNaoEncontrado));
  EXPECT_FALSE(blocoUnico(lerTudo(crt), "CERTIFICATE").empty());
  if (teste::kModosPosix) {
    EXPECT_EQ(teste::permissoes(crt), 0600u);
  }
}

// ---- Installing in a TLS server ----

using SslCtx = core::Dono<SSL_CTX, SSL_CTX_free>;
using Ssl = core::Dono<SSL, SSL_free>;

struct Aperto {
  bool concluido = false;
  long verificacao = -1;
  std::vector<Bytes> cadeiaRecebida;
};

// A full handshake in memory between a server holding `par` and a client
// that trusts `raiz` and expects `nome` (a host name or an IP address).
Aperto apertoDeMaos(const ParCertificado& par, X509* raiz, const std::string& nome) {
  SslCtx servidor(SSL_CTX_new(TLS_server_method()));
  SslCtx cliente(SSL_CTX_new(TLS_client_method()));
  if (!Instalar(servidor.get(), par)) throw std::runtime_error("instalar");
  X509_STORE_add_cert(SSL_CTX_get_cert_store(cliente.get()), raiz);
  SSL_CTX_set_verify(cliente.get(), SSL_VERIFY_PEER, nullptr);

  Ssl s(SSL_new(servidor.get()));
  Ssl c(SSL_new(cliente.get()));
  X509_VERIFY_PARAM* p = SSL_get0_param(c.get());
  if (!nome.empty() && X509_VERIFY_PARAM_set1_ip_asc(p, nome.c_str()) != 1) {
    ERR_clear_error();
    SSL_set1_host(c.get(), nome.c_str());
  }
  BIO* bs = nullptr;
  BIO* bc = nullptr;
  BIO_new_bio_pair(&bs, 0, &bc, 0);
  SSL_set_bio(s.get(), bs, bs);
  SSL_set_bio(c.get(), bc, bc);
  SSL_set_accept_state(s.get());
  SSL_set_connect_state(c.get());

  Aperto a;
  auto segue = [](SSL* ssl, int r) {
    const int e = SSL_get_error(ssl, r);
    return r == 1 || e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
  };
  for (int i = 0; i < 20 && !a.concluido; ++i) {
    const int rc = SSL_do_handshake(c.get());
    const int rs = SSL_do_handshake(s.get());
    a.concluido = rc == 1 && rs == 1;
    if (!segue(c.get(), rc) || !segue(s.get(), rs)) break;
  }
  ERR_clear_error();
  a.verificacao = SSL_get_verify_result(c.get());
  STACK_OF(X509)* recebida = SSL_get_peer_cert_chain(c.get());
  for (int i = 0; i < sk_X509_num(recebida); ++i) {
    a.cadeiaRecebida.push_back(teste::der(sk_X509_value(recebida, i)));
  }
  return a;
}

TEST_F(TlsutilTest, InstalarServeOsNomesLocais) {
  const ParCertificado par = obter(system_clock::now(), "assinador.exemplo");
  const auto folha = x509(par.cadeia.at(0));
  const struct {
    const char* nome;
    bool aceito;
  } casos[] = {
      {"localhost", true}, {"assinador.exemplo", true}, {"127.0.0.1", true},
      {"::1", true},       {"outro.exemplo", false},    {"127.0.0.2", false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    const Aperto a = apertoDeMaos(par, folha.get(), c.nome);
    EXPECT_EQ(a.concluido, c.aceito);
    EXPECT_EQ(a.verificacao == X509_V_OK, c.aceito) << X509_verify_cert_error_string(a.verificacao);
    if (c.aceito) {
      EXPECT_EQ(a.cadeiaRecebida, par.cadeia);
    }
  }
}

TEST_F(TlsutilTest, InstalarEnviaACadeiaDoUsuario) {
  const ParUsuario u(pasta_, teste::TipoChave::RSA2048, teste::FormatoChavePEM::Tradicional);
  const ParCertificado par = obter(system_clock::now(), "", u.crt, u.key);
  const Aperto a = apertoDeMaos(par, u.ca.get(), "");
  EXPECT_TRUE(a.concluido);
  EXPECT_EQ(a.verificacao, X509_V_OK) << X509_verify_cert_error_string(a.verificacao);
  EXPECT_EQ(a.cadeiaRecebida, par.cadeia);
  EXPECT_EQ(a.cadeiaRecebida.size(), 2u);
}

TEST(Instalar, RecusaChaveQueNaoCorresponde) {
  PastaTemporaria pasta;
  const Gerado g = gerar(pasta, kHoje);
  ParCertificado par;
  par.cadeia.push_back(teste::der(g.cert.get()));
  par.chave.reset(teste::gerarChave(teste::TipoChave::P256).release());
  SslCtx ctx(SSL_CTX_new(TLS_server_method()));
  auto r = Instalar(ctx.get(), par);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().mensagem(), StartsWith("tls: instalar certificado"));
  EXPECT_EQ(SSL_CTX_check_private_key(ctx.get()), 0);
  ERR_clear_error();
}

}  // namespace
}  // namespace orvalis::tlsutil
