// Certificates and their public keys, through OpenSSL.
#include "platform/certstore/pkcs11/certstore_pkcs11_interno.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace orvalis::platform::certstore::internal {

namespace {

using BnDono = core::Dono<BIGNUM, BN_free>;

Bytes bnBytes(const EVP_PKEY* k, const char* nome) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, nome, &bn) != 1) return {};
  BnDono dono(bn);
  Bytes v(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, v.data());
  return v;
}

}  // namespace

X509Dono lerX509(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  return X509Dono(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string titular(X509* x) {
  X509_NAME* nome = X509_get_subject_name(x);
  const int i = X509_NAME_get_index_by_NID(nome, NID_commonName, -1);
  if (i < 0) return {};
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(nome, i)));
  if (n < 0) return {};
  std::string s(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return s;
}

std::span<const std::uint8_t> semZeros(std::span<const std::uint8_t> v) {
  while (!v.empty() && v.front() == 0) v = v.subspan(1);
  return v;
}

// CKA_EC_POINT is a DER OCTET STRING around the point; some modules give
// the bare point.
Bytes pontoEC(Bytes v) {
  if (v.size() >= 2 && v[0] == 0x04) {
    std::size_t n = v[1], cab = 2;
    if (n & 0x80) {
      const std::size_t k = n & 0x7F;
      if (k == 0 || k > 2 || v.size() < 2 + k) return v;
      n = 0;
      for (std::size_t i = 0; i < k; ++i) n = (n << 8) | v[2 + i];
      cab = 2 + k;
    }
    // An uncompressed point starts with 04 too; only a length that spans the
    // rest exactly is taken as the wrapper.
    if (cab + n == v.size()) return Bytes(v.begin() + static_cast<std::ptrdiff_t>(cab), v.end());
  }
  return v;
}

std::optional<ChavePublica> chavePublica(X509* x) {
  const EVP_PKEY* k = X509_get0_pubkey(x);
  if (k == nullptr) return std::nullopt;
  ChavePublica p;
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA:
      p.modulo = bnBytes(k, OSSL_PKEY_PARAM_RSA_N);
      p.expoente = bnBytes(k, OSSL_PKEY_PARAM_RSA_E);
      p.tamanhoAssinatura = static_cast<std::uint32_t>(p.modulo.size());
      if (p.modulo.empty()) return std::nullopt;
      return p;
    case EVP_PKEY_EC: {
      p.ec = true;
      std::size_t n = 0;
      if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &n) !=
          1) {
        return std::nullopt;
      }
      p.ponto.resize(n);
      if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, p.ponto.data(), n,
                                          &n) != 1) {
        return std::nullopt;
      }
      char curva[80] = {};
      if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, curva, sizeof curva,
                                         nullptr) == 1) {
        if (ASN1_OBJECT* oid = OBJ_txt2obj(curva, 0); oid != nullptr) {
          unsigned char* der = nullptr;
          const int m = i2d_ASN1_OBJECT(oid, &der);
          if (m > 0) p.parametros.assign(der, der + m);
          OPENSSL_free(der);
          ASN1_OBJECT_free(oid);
        }
      }
      // r and s, each as wide as the group's order.
      p.tamanhoAssinatura = 2 * static_cast<std::uint32_t>((EVP_PKEY_get_bits(k) + 7) / 8);
      return p;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace orvalis::platform::certstore::internal
