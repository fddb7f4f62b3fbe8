// The signature itself is computed by OpenSSL's constant-time ECDSA code; only
// the nonce is ours. OpenSSL 3.0 has no way to hand a chosen nonce to the
// provider API, so this uses the legacy EC_KEY one (ECDSA_do_sign_ex), which
// 3.0 marks deprecated: the warnings are silenced for this file only.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "signer/rfc6979.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include "core/dono.hpp"
#include "signer/rfc6979_k.hpp"

namespace orvalis::signer {
namespace {

using core::Bytes;
using core::falha;
using core::Resultado;

template <auto Liberar>
using Deleter = core::LiberarCom<Liberar>;

using BnSecreto = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using EcKey = std::unique_ptr<EC_KEY, Deleter<EC_KEY_free>>;
using EcPonto = std::unique_ptr<EC_POINT, Deleter<EC_POINT_clear_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX_free>>;

constexpr std::size_t kMaxHash = 64;
constexpr std::size_t kMaxOrdem = 66;  // bytes of the largest order, P-521's

// Every standard order exceeds 2^(qlen-1), so a candidate is rejected with
// probability below 1/2 and this many rejections in a row mean a bug.
constexpr int kMaxTentativas = 64;

// bits2int of RFC 6979 section 2.3.2: the leftmost qlen bits of `b` as an
// integer. Bytes past the first ceil(qlen/8) never reach the result.
Resultado<void> bits2int(BIGNUM* saida, std::span<const std::uint8_t> b, int qlen) {
  std::size_t rolen = (static_cast<std::size_t>(qlen) + 7) / 8;
  std::size_t n = std::min(b.size(), rolen);
  if (BN_bin2bn(b.data(), static_cast<int>(n), saida) == nullptr)
    return falha(core::deOpenSSL("rfc6979: bits2int"));
  int excesso = static_cast<int>(8 * n) - qlen;
  if (excesso > 0 && BN_rshift(saida, saida, excesso) != 1)
    return falha(core::deOpenSSL("rfc6979: bits2int"));
  return {};
}

// Wipes a secret buffer when it goes out of scope.
struct Limpar {
  std::span<std::uint8_t> s;
  ~Limpar() { OPENSSL_cleanse(s.data(), s.size()); }
};

}  // namespace

namespace internal {

// K and V are the HMAC_DRBG state; t holds T of step h.
struct GeradorK::Estado {
  ~Estado() {
    OPENSSL_cleanse(k.data(), k.size());
    OPENSSL_cleanse(v.data(), v.size());
    OPENSSL_cleanse(t.data(), t.size());
  }

  std::span<const std::uint8_t> V() const noexcept { return {v.data(), hlen}; }

  // out = HMAC_K(concatenation of partes). out may be K or V itself: the key
  // is copied at init and the parts are fully read before final.
  Resultado<void> hmac(std::uint8_t* out,
                       std::initializer_list<std::span<const std::uint8_t>> partes) {
    if (EVP_MAC_init(ctx.get(), k.data(), hlen, nullptr) != 1)
      return falha(core::deOpenSSL("rfc6979: HMAC"));
    for (auto p : partes) {
      if (EVP_MAC_update(ctx.get(), p.data(), p.size()) != 1)
        return falha(core::deOpenSSL("rfc6979: HMAC"));
    }
    std::array<std::uint8_t, kMaxHash> tmp;
    std::size_t n = 0;
    bool ok = EVP_MAC_final(ctx.get(), tmp.data(), &n, tmp.size()) == 1 && n == hlen;
    if (ok) std::copy_n(tmp.data(), hlen, out);
    OPENSSL_cleanse(tmp.data(), tmp.size());
    if (!ok) return falha(core::deOpenSSL("rfc6979: HMAC"));
    return {};
  }

  std::size_t hlen = 0;
  std::array<std::uint8_t, kMaxHash> k{};
  std::array<std::uint8_t, kMaxHash> v{};
  std::array<std::uint8_t, kMaxOrdem> t{};
  MacCtx ctx;
  Bn q;
  int qlen = 0;
  std::size_t rolen = 0;
  bool primeiro = true;
};

GeradorK::GeradorK() = default;
GeradorK::~GeradorK() = default;

Resultado<void> GeradorK::iniciar(const BIGNUM* q, const BIGNUM* x,
                                  std::span<const std::uint8_t> h1, Hash h) {
  auto e = std::make_unique<Estado>();
  e->hlen = tamanho(h);
  e->qlen = BN_num_bits(q);
  e->rolen = (static_cast<std::size_t>(e->qlen) + 7) / 8;
  if (e->qlen < 2 || e->rolen > kMaxOrdem) return falha("rfc6979: ordem não suportada");
  if (BN_is_zero(x) || BN_is_negative(x) || BN_cmp(x, q) >= 0)
    return falha("rfc6979: chave privada fora de [1, q-1]");
  e->q.reset(BN_dup(q));
  // Fetched once: a fetch per signature is a provider lookup under a global
  // lock. Never freed, as it serves until the process ends.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!e->q || !mac) return falha(core::deOpenSSL("rfc6979: HMAC"));
  e->ctx.reset(EVP_MAC_CTX_new(mac));
  if (!e->ctx) return falha(core::deOpenSSL("rfc6979: HMAC"));
  std::string_view digest = nome(h);
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest.data()),
                                       digest.size()),
      OSSL_PARAM_construct_end()};
  if (EVP_MAC_CTX_set_params(e->ctx.get(), params) != 1)
    return falha(core::deOpenSSL("rfc6979: HMAC"));

  // int2octets(x) and bits2octets(h1) = int2octets(bits2int(h1) mod q); the
  // latter needs at most one subtraction, as bits2int(h1) < 2^qlen < 2q.
  std::array<std::uint8_t, kMaxOrdem> xOct{}, hOct{};
  const Limpar limpar{xOct};
  const std::span<const std::uint8_t> xs(xOct.data(), e->rolen), hs(hOct.data(), e->rolen);
  Bn z(BN_new());
  if (!z) return falha(core::deOpenSSL("rfc6979: memória"));
  TRY(bits2int(z.get(), h1, e->qlen));
  if ((BN_cmp(z.get(), q) >= 0 && BN_sub(z.get(), z.get(), q) != 1) ||
      BN_bn2binpad(z.get(), hOct.data(), static_cast<int>(e->rolen)) < 0 ||
      BN_bn2binpad(x, xOct.data(), static_cast<int>(e->rolen)) < 0)
    return falha(core::deOpenSSL("rfc6979: semente"));

  // Steps b to g.
  e->v.fill(0x01);
  e->k.fill(0x00);
  for (std::uint8_t sep : {std::uint8_t{0x00}, std::uint8_t{0x01}}) {
    TRY(e->hmac(e->k.data(), {e->V(), {&sep, 1}, xs, hs}));
    TRY(e->hmac(e->v.data(), {e->V()}));
  }
  e_ = std::move(e);
  return {};
}

Resultado<void> GeradorK::proximo(BIGNUM* k) {
  if (!e_) return falha("rfc6979: gerador não iniciado");
  Estado& e = *e_;
  for (int tentativa = 0; tentativa < kMaxTentativas; ++tentativa) {
    // h.3 after any earlier candidate, whether this loop or the caller rejected it.
    if (!e.primeiro) {
      const std::uint8_t zero = 0x00;
      TRY(e.hmac(e.k.data(), {e.V(), {&zero, 1}}));
      TRY(e.hmac(e.v.data(), {e.V()}));
    }
    e.primeiro = false;
    // h.1, h.2: T = V || V' || … until it has qlen bits; only ceil(qlen/8) bytes count.
    for (std::size_t feito = 0; feito < e.rolen; feito += e.hlen) {
      TRY(e.hmac(e.v.data(), {e.V()}));
      std::copy_n(e.v.data(), std::min(e.hlen, e.rolen - feito), e.t.data() + feito);
    }
    TRY(bits2int(k, {e.t.data(), e.rolen}, e.qlen));
    if (!BN_is_zero(k) && BN_cmp(k, e.q.get()) < 0) return {};
  }
  return falha("rfc6979: nenhum k em [1, q-1] após {} tentativas", kMaxTentativas);
}

}  // namespace internal

Resultado<Bytes> assinarECDSADeterministico(EVP_PKEY* chave, std::span<const std::uint8_t> digest,
                                            Hash h) {
  if (chave == nullptr) return falha("rfc6979: chave nula");
  if (EVP_PKEY_get_base_id(chave) != EVP_PKEY_EC) return falha("rfc6979: a chave não é EC");
  if (digest.size() != tamanho(h))
    return falha("rfc6979: resumo de {} bytes, {} tem {}", digest.size(), nome(h), tamanho(h));

  EcKey ec(EVP_PKEY_get1_EC_KEY(chave));
  if (!ec) return falha(core::deOpenSSL("rfc6979: ler a chave EC"));
  const EC_GROUP* grupo = EC_KEY_get0_group(ec.get());
  const BIGNUM* x = EC_KEY_get0_private_key(ec.get());
  if (grupo == nullptr || x == nullptr) return falha("rfc6979: a chave não tem a parte privada");
  if (EC_GROUP_get_field_type(grupo) != NID_X9_62_prime_field)
    return falha("rfc6979: só curvas sobre corpo primo são aceitas");
  const BIGNUM* q = EC_GROUP_get0_order(grupo);

  BnCtx ctx(BN_CTX_secure_new());
  BnSecreto k(BN_secure_new()), kinv(BN_secure_new());
  Bn r(BN_new()), rx(BN_new()), expoente(BN_dup(q));
  EcPonto ponto(EC_POINT_new(grupo));
  if (!ctx || !k || !kinv || !r || !rx || !expoente || !ponto)
    return falha(core::deOpenSSL("rfc6979: memória"));
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  // k^-1 = k^(q-2) mod q (Fermat), so the inversion runs in constant time too.
  if (BN_sub_word(expoente.get(), 2) != 1) return falha(core::deOpenSSL("rfc6979: ordem"));

  internal::GeradorK gerador;
  TRY(gerador.iniciar(q, x, digest, h));
  for (int tentativa = 0; tentativa < kMaxTentativas; ++tentativa) {
    TRY(gerador.proximo(k.get()));

    // r = x(kG) mod q
    if (EC_POINT_mul(grupo, ponto.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
        EC_POINT_get_affine_coordinates(grupo, ponto.get(), rx.get(), nullptr, ctx.get()) != 1 ||
        BN_nnmod(r.get(), rx.get(), q, ctx.get()) != 1)
      return falha(core::deOpenSSL("rfc6979: kG"));
    if (BN_is_zero(r.get())) continue;
    if (BN_mod_exp_mont_consttime(kinv.get(), k.get(), expoente.get(), q, ctx.get(),
                                  EC_GROUP_get_mont_data(grupo)) != 1)
      return falha(core::deOpenSSL("rfc6979: k^-1"));

    // OpenSSL truncates the digest to qlen bits exactly as bits2int does.
    EcdsaSig sig(ECDSA_do_sign_ex(digest.data(), static_cast<int>(digest.size()), kinv.get(),
                                  r.get(), ec.get()));
    if (!sig) {
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_LIB(e) == ERR_LIB_EC && ERR_GET_REASON(e) == EC_R_NEED_NEW_SETUP_VALUES) {
        ERR_clear_error();  // s == 0: the next candidate k
        continue;
      }
      return falha(core::deOpenSSL("rfc6979: assinar"));
    }

    int n = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (n <= 0) return falha(core::deOpenSSL("rfc6979: codificar a assinatura"));
    Bytes der(static_cast<std::size_t>(n));
    unsigned char* p = der.data();
    if (i2d_ECDSA_SIG(sig.get(), &p) != n)
      return falha(core::deOpenSSL("rfc6979: codificar a assinatura"));
    return der;
  }
  return falha("rfc6979: r ou s nulo após {} tentativas", kMaxTentativas);
}

}  // namespace orvalis::signer
