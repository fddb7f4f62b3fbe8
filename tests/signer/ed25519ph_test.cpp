/*
 * Checks assinarEd25519ph, which signs a ready-made SHA-512 prehash with Ed25519ph, from a 32-byte
 * seed or from an EVP_PKEY. One test compares both overloads with a published signature; another
 * signs with a fresh OpenSSL key and has libsodium, given the unhashed message, verify the result
 * and reproduce it. The last two pin the refusals: a prehash of the wrong length, and a key that
 * is null or not Ed25519. The fixture initialises libsodium before each test body.
 */
#include "signer/ed25519ph.hpp"

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

namespace orvalis::signer {
namespace {

struct LiberarChave {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
using Chave = std::unique_ptr<EVP_PKEY, LiberarChave>;

std::array<std::uint8_t, crypto_hash_sha512_BYTES> sha512(std::string_view m) {
  std::array<std::uint8_t, crypto_hash_sha512_BYTES> h{};
  crypto_hash_sha512(h.data(), reinterpret_cast<const unsigned char*>(m.data()), m.size());
  return h;
}

// ASSERT needs a void function, so a malformed literal is recorded as a failure with EXPECT and
// the caller gets empty bytes.
core::Bytes deHex(std::string_view t) {
  auto b = core::deHex(t);
  EXPECT_TRUE(b.has_value());
  return b.value_or(core::Bytes{});
}

class Ed25519ph : public testing::Test {
 protected:
  // sodium_init returns 1 when the library is already initialised, which happens from the second
  // test on; -1 is the failure.
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
};

// RFC 8032 section 7.3, the Ed25519ph vector, through both entry points.
TEST_F(Ed25519ph, VetorRFC8032) {
  const core::Bytes semente =
      deHex("833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42");
  const std::string esperada =
      "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae41"
      "31f85042463c2a355a2003d062adf5aaa10b8c61e636062aaad11c2a26083406";
  const auto ph = sha512("abc");

  auto porSemente = assinarEd25519ph(std::span<const std::uint8_t, 32>(semente.data(), 32), ph);
  ASSERT_TRUE(porSemente.has_value()) << porSemente.error().mensagem();
  EXPECT_EQ(core::hex(*porSemente), esperada);

  Chave chave(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, semente.data(), semente.size()));
  ASSERT_TRUE(chave);
  auto porChave = assinarEd25519ph(chave.get(), ph);
  ASSERT_TRUE(porChave.has_value()) << porChave.error().mensagem();
  EXPECT_EQ(core::hex(*porChave), esperada);
}

// libsodium hashes the message itself and signs or verifies it with its own
// Ed25519ph: an independent implementation to agree with.
TEST_F(Ed25519ph, ConcordaComLibsodium) {
  for (const std::string& mensagem :
       {std::string(), std::string("documento"), std::string(1000, 'x')}) {
    SCOPED_TRACE(mensagem.size());
    Chave chave(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    ASSERT_TRUE(chave);
    std::array<unsigned char, crypto_sign_ed25519_SECRETKEYBYTES> sk{};  // seed || public
    // In and out for both calls: the room available, then the bytes written. The seed and the
    // public key are 32 bytes each, so the value still fits the second call.
    std::size_t n = 32;
    ASSERT_EQ(EVP_PKEY_get_raw_private_key(chave.get(), sk.data(), &n), 1);
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(chave.get(), sk.data() + 32, &n), 1);
    const unsigned char* pk = sk.data() + 32;
    const auto* m = reinterpret_cast<const unsigned char*>(mensagem.data());

    auto assinatura = assinarEd25519ph(chave.get(), sha512(mensagem));
    ASSERT_TRUE(assinatura.has_value()) << assinatura.error().mensagem();
    ASSERT_EQ(assinatura->size(), crypto_sign_ed25519_BYTES);

    crypto_sign_ed25519ph_state st;
    crypto_sign_ed25519ph_init(&st);
    crypto_sign_ed25519ph_update(&st, m, mensagem.size());
    EXPECT_EQ(crypto_sign_ed25519ph_final_verify(&st, assinatura->data(), pk), 0);

    core::Bytes deles(crypto_sign_ed25519_BYTES);
    // The final verify above used up the state, so creating a signature starts again from init.
    crypto_sign_ed25519ph_init(&st);
    crypto_sign_ed25519ph_update(&st, m, mensagem.size());
    ASSERT_EQ(crypto_sign_ed25519ph_final_create(&st, deles.data(), nullptr, sk.data()), 0);
    // Ed25519ph draws no random nonce, so two correct implementations give the same 64 bytes.
    EXPECT_EQ(*assinatura, deles);
    sodium_memzero(sk.data(), sk.size());
  }
}

TEST_F(Ed25519ph, RecusaPrehashQueNaoTem64Bytes) {
  Chave chave(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ASSERT_TRUE(chave);
  const std::array<std::uint8_t, 32> semente{};
  // 63 and 65 sit on either side of the accepted length; 32 is the length of a SHA-256 digest, a
  // likely mix-up.
  for (std::size_t n : {0, 32, 63, 65, 128}) {
    SCOPED_TRACE(n);
    const core::Bytes ph(n, 0x5A);
    for (auto r : {assinarEd25519ph(semente, ph), assinarEd25519ph(chave.get(), ph)}) {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().mensagem().find("64 bytes"), std::string::npos) << r.error().mensagem();
    }
  }
}

// Both refusals must come back as an error value with a message that tells them apart. The digest
// is valid, so the key is what gets refused.
TEST_F(Ed25519ph, RecusaChaveQueNaoEEd25519) {
  Chave ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_TRUE(ec);
  const struct {
    EVP_PKEY* chave;
    const char* trecho;  // expected in the message
  } casos[] = {{nullptr, "nula"}, {ec.get(), "não é Ed25519"}};
  for (const auto& c : casos) {
    auto r = assinarEd25519ph(c.chave, sha512("abc"));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().mensagem().find(c.trecho), std::string::npos) << r.error().mensagem();
  }
}

}  // namespace
}  // namespace orvalis::signer
