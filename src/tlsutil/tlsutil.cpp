#include "tlsutil/tlsutil.hpp"

#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "core/formato.hpp"
#include "platform/base/aleatorio.hpp"
#include "platform/base/arquivos.hpp"

namespace orvalis::tlsutil {

namespace {

using namespace std::chrono;
using core::Bytes;
using core::Dono;

using X509Dono = Dono<X509, X509_free>;

constexpr const char* kOrganizacao = "Orvalis";
constexpr const char* kNomeComum = "Orvalis Assinador (agente local)";
constexpr unsigned kModoPasta = 0700;
constexpr unsigned kModoArquivo = 0600;
constexpr auto kMargemRenovacao = hours(720);

void liberarPilhaX509(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using PilhaX509 = Dono<STACK_OF(X509), liberarPilhaX509>;

// One RFC 7468 block with 64-character lines.
std::string pem(std::string_view tipo, std::span<const std::uint8_t> der) {
  const std::string b64 = core::base64(der);
  std::string s = fmt::format("-----BEGIN {}-----\n", tipo);
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    s.append(b64, i, 64);
    s += '\n';
  }
  s += fmt::format("-----END {}-----\n", tipo);
  return s;
}

struct BlocoPEM {
  std::string tipo;
  Bytes dados;
};

// Every block of the text in order; text around the blocks is ignored, a
// block that does not decode fails the whole file.
core::Resultado<std::vector<BlocoPEM>> blocosPEM(const std::string& texto,
                                                 const std::string& caminho) {
  if (texto.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return core::falha("tls: arquivo grande demais: {}", caminho);
  }
  Dono<BIO, BIO_free> bio(BIO_new_mem_buf(texto.data(), static_cast<int>(texto.size())));
  if (!bio) return core::falha(core::deOpenSSL("tls: ler PEM"));
  std::vector<BlocoPEM> blocos;
  for (;;) {
    char* nome = nullptr;
    char* cabecalho = nullptr;
    unsigned char* dados = nullptr;
    long n = 0;
    ERR_set_mark();
    if (PEM_read_bio(bio.get(), &nome, &cabecalho, &dados, &n) != 1) {
      // Running out of "BEGIN" lines is how the library reports the end.
      const unsigned long e = ERR_peek_last_error();
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_pop_to_mark();
        return blocos;
      }
      ERR_clear_last_mark();
      return core::falha(core::deOpenSSL(fmt::format("tls: PEM malformado em {}", caminho)));
    }
    ERR_pop_to_mark();
    blocos.push_back({nome, Bytes(dados, dados + n)});
    OPENSSL_free(nome);
    OPENSSL_free(cabecalho);
    OPENSSL_free(dados);
  }
}

// The certificate, refusing bytes after it.
X509Dono lerX509(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509Dono x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (x && p != der.data() + der.size()) x.reset();
  return x;
}

// A private key in one DER structure, or null (errors left to the caller).
EVP_PKEY* lerChave(std::span<const std::uint8_t> der, const char* estrutura, const char* tipo) {
  EVP_PKEY* chave = nullptr;
  Dono<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free> ctx(OSSL_DECODER_CTX_new_for_pkey(
      &chave, "DER", estrutura, tipo, EVP_PKEY_KEYPAIR, nullptr, nullptr));
  const unsigned char* p = der.data();
  std::size_t resto = der.size();
  if (!ctx || OSSL_DECODER_from_data(ctx.get(), &p, &resto) != 1 || resto != 0) {
    EVP_PKEY_free(chave);
    return nullptr;
  }
  return chave;
}

// PKCS #1 RSA, then PKCS #8, then SEC 1 EC, whatever the block is called,
// since tools do not always label their blocks accurately.
Dono<EVP_PKEY, EVP_PKEY_free> lerChaveQualquer(std::span<const std::uint8_t> der) {
  const struct {
    const char* estrutura;
    const char* tipo;
  } formas[] = {{"type-specific", "RSA"}, {"PrivateKeyInfo", nullptr}, {"type-specific", "EC"}};
  for (const auto& f : formas) {
    ERR_set_mark();
    EVP_PKEY* chave = lerChave(der, f.estrutura, f.tipo);
    ERR_pop_to_mark();
    if (chave != nullptr) return Dono<EVP_PKEY, EVP_PKEY_free>(chave);
  }
  return nullptr;
}

bool ehBlocoDeChave(std::string_view tipo) {
  return tipo == "PRIVATE KEY" || tipo.ends_with(" PRIVATE KEY");
}

std::optional<sys_seconds> instante(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  const year_month_day d{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                         day{static_cast<unsigned>(tm.tm_mday)}};
  return sys_days{d} + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
}

// `t` plus `n` calendar years in UTC, keeping month, day and time of day. A
// 29 February that does not exist in the target year overflows into 1 March,
// as Go's AddDate normalises it.
sys_seconds somarAnos(sys_seconds t, years n) {
  const sys_days dia = floor<days>(t);
  const year_month_day alvo = year_month_day{dia} + n;
  const sys_days primeiro = sys_days{alvo.year() / alvo.month() / day{1}};
  return primeiro + days{static_cast<int>(static_cast<unsigned>(alvo.day())) - 1} + (t - dia);
}

bool existe(const std::string& caminho) {
  std::error_code ec;
  const auto st = std::filesystem::status(caminho, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}

core::Resultado<void> adicionarNome(GENERAL_NAMES* nomes, int tipo,
                                    std::span<const std::uint8_t> valor) {
  Dono<GENERAL_NAME, GENERAL_NAME_free> nome(GENERAL_NAME_new());
  Dono<ASN1_STRING, ASN1_STRING_free> texto(
      ASN1_STRING_type_new(tipo == GEN_DNS ? V_ASN1_IA5STRING : V_ASN1_OCTET_STRING));
  if (!nome || !texto ||
      ASN1_STRING_set(texto.get(), valor.data(), static_cast<int>(valor.size())) != 1) {
    return core::falha(core::deOpenSSL("x509: nome alternativo"));
  }
  GENERAL_NAME_set0_value(nome.get(), tipo, texto.release());
  if (sk_GENERAL_NAME_push(nomes, nome.get()) <= 0) {
    return core::falha(core::deOpenSSL("x509: nome alternativo"));
  }
  nome.release();
  return {};
}

core::Resultado<void> nomesAlternativos(X509* x, const std::string& dominio) {
  Dono<GENERAL_NAMES, GENERAL_NAMES_free> nomes(sk_GENERAL_NAME_new_null());
  if (!nomes) return core::falha(core::deOpenSSL("x509: nomes alternativos"));
  TRY(adicionarNome(nomes.get(), GEN_DNS, core::bytesDe("localhost")));
  if (!dominio.empty()) TRY(adicionarNome(nomes.get(), GEN_DNS, core::bytesDe(dominio)));
  const std::uint8_t ipv4[4] = {127, 0, 0, 1};
  std::uint8_t ipv6[16] = {};
  ipv6[15] = 1;
  TRY(adicionarNome(nomes.get(), GEN_IPADD, ipv4));
  TRY(adicionarNome(nomes.get(), GEN_IPADD, ipv6));
  if (X509_add1_ext_i2d(x, NID_subject_alt_name, nomes.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return core::falha(core::deOpenSSL("x509: nomes alternativos"));
  }
  return {};
}

// The extensions of the profile and nothing else: the library adds no key
// identifiers or basic constraints unless asked.
core::Resultado<void> extensoes(X509* x, const std::string& dominio) {
  Dono<ASN1_BIT_STRING, ASN1_BIT_STRING_free> uso(ASN1_BIT_STRING_new());
  if (!uso || ASN1_BIT_STRING_set_bit(uso.get(), 0, 1) != 1 ||  // digitalSignature
      ASN1_BIT_STRING_set_bit(uso.get(), 2, 1) != 1 ||          // keyEncipherment
      X509_add1_ext_i2d(x, NID_key_usage, uso.get(), 1, X509V3_ADD_DEFAULT) != 1) {
    return core::falha(core::deOpenSSL("x509: uso de chave"));
  }
  Dono<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free> usoEstendido(sk_ASN1_OBJECT_new_null());
  if (!usoEstendido || sk_ASN1_OBJECT_push(usoEstendido.get(), OBJ_nid2obj(NID_server_auth)) <= 0 ||
      X509_add1_ext_i2d(x, NID_ext_key_usage, usoEstendido.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return core::falha(core::deOpenSSL("x509: uso estendido de chave"));
  }
  return nomesAlternativos(x, dominio);
}

core::Resultado<Dono<X509_NAME, X509_NAME_free>> nomeAgente() {
  Dono<X509_NAME, X509_NAME_free> nome(X509_NAME_new());
  auto adicionar = [&](int nid, const char* valor) {
    return X509_NAME_add_entry_by_NID(nome.get(), nid, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(valor), -1, -1,
                                      0) == 1;
  };
  if (!nome || !adicionar(NID_organizationName, kOrganizacao) ||
      !adicionar(NID_commonName, kNomeComum)) {
    return core::falha(core::deOpenSSL("x509: nome"));
  }
  return nome;
}

// The DER of the self-signed certificate for `chave`.
core::Resultado<Bytes> criarCertificado(EVP_PKEY* chave, std::span<const std::uint8_t> serial,
                                        const std::string& dominio, sys_seconds inicio,
                                        sys_seconds fim) {
  // A DNS name is an IA5String (ASCII): refuse rather than write an invalid certificate.
  for (const char c : dominio) {
    if (static_cast<unsigned char>(c) > 0x7f) {
      return core::falha("x509: {} não pode ser codificado como IA5String", core::aspas(dominio));
    }
  }
  X509Dono x(X509_new());
  Dono<BIGNUM, BN_free> numero(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  if (!x || !numero || X509_set_version(x.get(), X509_VERSION_3) != 1 ||
      BN_to_ASN1_INTEGER(numero.get(), X509_get_serialNumber(x.get())) == nullptr ||
      ASN1_TIME_set(X509_getm_notBefore(x.get()), inicio.time_since_epoch().count()) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x.get()), fim.time_since_epoch().count()) == nullptr ||
      X509_set_pubkey(x.get(), chave) != 1) {
    return core::falha(core::deOpenSSL("x509: campos do certificado"));
  }
  const auto nome = TRY(nomeAgente());
  if (X509_set_subject_name(x.get(), nome.get()) != 1 ||
      X509_set_issuer_name(x.get(), nome.get()) != 1) {
    return core::falha(core::deOpenSSL("x509: nome"));
  }
  TRY(extensoes(x.get(), dominio));
  if (X509_sign(x.get(), chave, EVP_sha256()) <= 0) {
    return core::falha(core::deOpenSSL("x509: assinar"));
  }
  unsigned char* der = nullptr;
  const int n = i2d_X509(x.get(), &der);
  if (n <= 0) return core::falha(core::deOpenSSL("x509: codificar"));
  Bytes bytes(der, der + n);
  OPENSSL_free(der);
  return bytes;
}

// The SEC 1 ECPrivateKey DER (named curve and public key included).
core::Resultado<Bytes> sec1(EVP_PKEY* chave) {
  Dono<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(chave, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
  unsigned char* dados = nullptr;
  std::size_t n = 0;
  if (!ctx || OSSL_ENCODER_to_data(ctx.get(), &dados, &n) != 1) {
    return core::falha(core::deOpenSSL("x509: codificar chave EC"));
  }
  Bytes bytes(dados, dados + n);
  OPENSSL_clear_free(dados, n);
  return bytes;
}

}  // namespace

core::Resultado<ParCertificado> ObterCertificado(const std::string& pastaDados,
                                                 const std::string& certUsuario,
                                                 const std::string& chaveUsuario,
                                                 const std::string& dominio) {
  return internal::obterCertificado(pastaDados, certUsuario, chaveUsuario, dominio,
                                    system_clock::now());
}

core::Resultado<void> Instalar(SSL_CTX* ctx, const ParCertificado& par) {
  if (par.cadeia.empty() || !par.chave) return core::falha("tls: par de certificado vazio");
  X509Dono folha = lerX509(par.cadeia.front());
  PilhaX509 cadeia(sk_X509_new_null());
  if (!folha || !cadeia) return core::falha(core::deOpenSSL("tls: certificado malformado"));
  for (std::size_t i = 1; i < par.cadeia.size(); ++i) {
    X509Dono x = lerX509(par.cadeia[i]);
    if (!x || sk_X509_push(cadeia.get(), x.get()) <= 0) {
      return core::falha(core::deOpenSSL("tls: certificado da cadeia malformado"));
    }
    x.release();
  }
  // Takes its own references and refuses a key that does not match the leaf.
  if (SSL_CTX_use_cert_and_key(ctx, folha.get(), par.chave.get(), cadeia.get(), 1) != 1) {
    return core::falha(core::deOpenSSL("tls: instalar certificado"));
  }
  return {};
}

namespace internal {

bool aindaValido(const ParCertificado& par, system_clock::time_point agora) {
  if (par.cadeia.empty()) return false;
  const X509Dono folha = lerX509(par.cadeia.front());
  if (!folha) {
    ERR_clear_error();
    return false;
  }
  const auto fim = instante(X509_get0_notAfter(folha.get()));
  return fim && agora < *fim - kMargemRenovacao;
}

core::Resultado<void> gerarAutoAssinado(const std::string& crt, const std::string& key,
                                        const std::string& dominio,
                                        system_clock::time_point agora) {
  Dono<EVP_PKEY, EVP_PKEY_free> chave(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!chave) return core::falha(core::envolver("gerar chave TLS local", core::deOpenSSL("ecdsa")));

  // 16 random bytes read as an unsigned number: uniform in [0, 2^128).
  std::array<std::uint8_t, 16> serial{};
  TRY(platform::bytesAleatorios(serial));

  const sys_seconds momento = floor<seconds>(agora);
  auto der = criarCertificado(chave.get(), serial, dominio, momento - hours(1),
                              somarAnos(momento, years(2)));
  if (!der) return core::falha(core::envolver("criar certificado TLS autoassinado", der.error()));

  TRY(platform::escreverSincronizado(crt, pem("CERTIFICATE", *der), kModoArquivo));
  const Bytes chaveDer = TRY(sec1(chave.get()));
  return platform::escreverSincronizado(key, pem("EC PRIVATE KEY", chaveDer), kModoArquivo);
}

core::Resultado<ParCertificado> obterCertificado(const std::string& pastaDados,
                                                 const std::string& certUsuario,
                                                 const std::string& chaveUsuario,
                                                 const std::string& dominio,
                                                 system_clock::time_point agora) {
  // The user's pair, once both files are there, is served as it is or not at all.
  if (!certUsuario.empty() && !chaveUsuario.empty() && existe(certUsuario) &&
      existe(chaveUsuario)) {
    return carregarPar(certUsuario, chaveUsuario);
  }
  const std::string pasta = platform::juntar(pastaDados, "tls");
  TRY(platform::criarPastas(pasta, kModoPasta));
  const std::string crt = platform::juntar(pasta, "agente.crt");
  const std::string key = platform::juntar(pasta, "agente.key");
  if (auto par = carregarPar(crt, key); par && aindaValido(*par, agora)) return par;
  TRY(gerarAutoAssinado(crt, key, dominio, agora));
  return carregarPar(crt, key);
}

core::Resultado<ParCertificado> carregarPar(const std::string& crt, const std::string& key) {
  const std::string textoCrt = TRY(platform::lerArquivo(crt));
  const std::string textoKey = TRY(platform::lerArquivo(key));

  ParCertificado par;
  std::vector<X509Dono> certificados;
  auto blocosCrt = TRY(blocosPEM(textoCrt, crt));
  for (BlocoPEM& b : blocosCrt) {
    if (b.tipo != "CERTIFICATE") continue;
    X509Dono x = lerX509(b.dados);
    if (!x) {
      return core::falha(core::deOpenSSL(
          fmt::format("tls: certificado {} malformado em {}", par.cadeia.size() + 1, crt)));
    }
    certificados.push_back(std::move(x));
    par.cadeia.push_back(std::move(b.dados));
  }
  if (par.cadeia.empty()) return core::falha("tls: nenhum bloco \"CERTIFICATE\" em {}", crt);

  const auto blocos = TRY(blocosPEM(textoKey, key));
  const auto bloco = std::find_if(blocos.begin(), blocos.end(),
                                  [](const BlocoPEM& b) { return ehBlocoDeChave(b.tipo); });
  if (bloco == blocos.end()) return core::falha("tls: nenhuma chave privada PEM em {}", key);
  par.chave = lerChaveQualquer(bloco->dados);
  if (!par.chave) {
    return core::falha("tls: chave privada em {} não está em PKCS #1, SEC 1 nem PKCS #8", key);
  }
  const EVP_PKEY* publica = X509_get0_pubkey(certificados.front().get());
  if (publica == nullptr || EVP_PKEY_eq(publica, par.chave.get()) != 1) {
    ERR_clear_error();
    return core::falha("tls: a chave privada em {} não corresponde ao certificado de {}", key, crt);
  }
  return par;
}

}  // namespace internal

}  // namespace orvalis::tlsutil
