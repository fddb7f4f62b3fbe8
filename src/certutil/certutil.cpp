#include "certutil/certutil.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/json.hpp"

namespace orvalis::certutil {

namespace {

std::string nomeComum(const X509_NAME* nome) {
  if (nome == nullptr) return {};
  // The last CN wins when there are several, as most X.509 libraries report it.
  int indice = -1;
  for (int i = X509_NAME_get_index_by_NID(nome, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(nome, NID_commonName, i)) {
    indice = i;
  }
  if (indice < 0) return {};
  const ASN1_STRING* dado = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(nome, indice));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, dado);
  if (n < 0) return {};
  std::string s(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return s;
}

core::Resultado<std::chrono::sys_seconds> paraSysSeconds(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1)
    return core::falha("data do certificado inválida");
  using namespace std::chrono;
  const year_month_day d{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                         day{static_cast<unsigned>(tm.tm_mday)}};
  return sys_days{d} + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
}

}  // namespace

core::Resultado<Certificado> Certificado::deDER(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return core::falha(core::deOpenSSL("x509: certificado malformado"));
  std::unique_ptr<X509, void (*)(X509*)> dono(x, X509_free);
  if (p != der.data() + der.size()) return core::falha("x509: dados após o certificado");
  auto e = std::make_shared<Estado>();
  e->der.assign(der.begin(), der.end());
  e->titular = nomeComum(X509_get_subject_name(x));
  e->emissor = nomeComum(X509_get_issuer_name(x));
  e->validade = TRY(paraSysSeconds(X509_get0_notAfter(x)));
  e->x509 = std::move(dono);
  return Certificado(std::move(e));
}

core::Resultado<Certificado> Certificado::deX509(X509* x) {
  if (x == nullptr) return core::falha("x509: certificado ausente");
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  if (n <= 0) return core::falha(core::deOpenSSL("x509: codificar certificado"));
  core::Bytes bytes(der, der + n);
  OPENSSL_free(der);
  return deDER(bytes);
}

EVP_PKEY* Certificado::chavePublica() const { return X509_get0_pubkey(estado_->x509.get()); }

std::string FingerprintID(std::span<const std::uint8_t> der) {
  std::uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), d);
  return core::hex(d);
}

std::string FingerprintID(const Certificado& c) { return FingerprintID(c.der()); }

std::string ExtrairDocumento(std::string_view cn) {
  const auto doisPontos = cn.rfind(':');
  if (doisPontos == std::string_view::npos) return {};
  const std::string_view digitos = cn.substr(doisPontos + 1);
  if (digitos.size() != 11 && digitos.size() != 14) return {};
  for (char c : digitos) {
    if (c < '0' || c > '9') return {};
  }
  return std::string(digitos);
}

bool PossuiUsoDeAssinatura(const Certificado& c) {
  // The extension itself, not X509_get_key_usage: that answers no bits at
  // all when any other extension of the certificate is malformed, which read
  // as "all clear" would allow signing to a key kept for other uses.
  int critico = 0;
  auto* uso =
      static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(c.x509(), NID_key_usage, &critico, nullptr));
  // Absent: no restriction. Malformed or repeated: nothing can be said to allow signing.
  if (uso == nullptr) return critico == -1;
  // The nine named bits; digitalSignature is bit 0, contentCommitment bit 1.
  bool algum = false;
  for (int bit = 0; bit < 9; ++bit) algum = algum || ASN1_BIT_STRING_get_bit(uso, bit) == 1;
  const bool assina = ASN1_BIT_STRING_get_bit(uso, 0) == 1 || ASN1_BIT_STRING_get_bit(uso, 1) == 1;
  ASN1_BIT_STRING_free(uso);
  return !algum || assina;
}

std::string formatarUTC(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  const auto dia = floor<days>(t);
  const year_month_day d{dia};
  const hh_mm_ss h{t - dia};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()),
                     h.hours().count(), h.minutes().count(), h.seconds().count());
}

Info Descrever(const Certificado& c, std::string_view tipo) {
  Info i;
  i.ID = FingerprintID(c);
  i.Tipo = std::string(tipo);
  i.Documento = ExtrairDocumento(c.titular());
  i.Validade = formatarUTC(c.validade());
  i.Valido = PossuiUsoDeAssinatura(c);
  i.CertificadoDER = core::base64(c.der());
  i.Titular = c.titular();
  i.Emissor = c.emissor();
  return i;
}

void EscreverJson(std::string& s, const Info& i) {
  auto texto = [&s](std::string_view chave, std::string_view valor, bool virgula = true) {
    s += '"';
    s += chave;
    s += "\":";
    core::json::escreverTexto(s, valor);
    if (virgula) s += ',';
  };
  s += '{';
  texto("id", i.ID);
  texto("tipo", i.Tipo);
  texto("titular", i.Titular);
  texto("documento", i.Documento);
  texto("emissor", i.Emissor);
  texto("validade", i.Validade);
  s += i.Valido ? "\"valido\":true," : "\"valido\":false,";
  texto("certificado_der", i.CertificadoDER, false);
  s += '}';
}

}  // namespace orvalis::certutil
