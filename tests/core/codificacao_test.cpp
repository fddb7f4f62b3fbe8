/*
 * Pins down the base64 and hexadecimal conversions in both directions. Encoding is checked against
 * known pairs and by round trip, while decoding is also given malformed text and must refuse it,
 * for base64 with the exact message and byte offset.
 */
#include "core/codificacao.hpp"

#include <gtest/gtest.h>

namespace orvalis::core {
namespace {

std::string texto(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The inputs grow from zero to six bytes, so each remainder modulo three occurs, with two, one or
// no padding signs.
TEST(Base64, CodificaComPreenchimento) {
  const struct {
    const char* dados;
    const char* b64;
  } casos[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : casos) {
    EXPECT_EQ(base64(bytesDe(c.dados)), c.b64);
    EXPECT_EQ(texto(deBase64(c.b64).value()), c.dados);
  }
  // All byte values, zero included. 256 is 3 × 85 + 1, so the final 0xff stands alone and becomes
  // "/w==", which also shows the standard alphabet in use.
  const Bytes todos = [] {
    Bytes b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
  }();
  EXPECT_EQ(deBase64(base64(todos)).value(), todos);
  EXPECT_NE(base64(todos).find_first_of("+/"), std::string::npos);
}

TEST(Base64, DecodificacaoEstrita) {
  // Line breaks are skipped anywhere, even between padding signs, but still count in the offset:
  // in "YQ==\nx" the x is byte 5. A space is refused. An unpadded tail is reported at the start of
  // its group, so "YWJjZA" fails at 4.
  const struct {
    std::string entrada;
    const char* resultado;  // decoded text, or the error message
    bool ok;
  } casos[] = {
      {"YWJj", "abc", true},
      {"YWI=", "ab", true},
      {"YQ==", "a", true},
      {"YWJj\r\nZA==", "abcd", true},
      {"\nY\nW\rJ\nj\n", "abc", true},
      {"YQ=\n=\n", "a", true},
      {"YWI", "illegal base64 data at input byte 0", false},
      {"Y", "illegal base64 data at input byte 0", false},
      {"YWJjZA", "illegal base64 data at input byte 4", false},
      {"YQ=", "illegal base64 data at input byte 3", false},
      {"YQ=x", "illegal base64 data at input byte 2", false},
      {"YWJj=", "illegal base64 data at input byte 4", false},
      {"Y===", "illegal base64 data at input byte 1", false},
      {"YWI=YWI=", "illegal base64 data at input byte 4", false},
      {"YQ==\nx", "illegal base64 data at input byte 5", false},
      {"YW!j", "illegal base64 data at input byte 2", false},
      {"YW Jj", "illegal base64 data at input byte 2", false},
      {"YW-_", "illegal base64 data at input byte 2", false},  // URL alphabet refused
  };
  for (const auto& c : casos) {
    const auto r = deBase64(c.entrada);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.entrada << ": " << r.error().mensagem();
      EXPECT_EQ(texto(*r), c.resultado) << c.entrada;
    } else {
      ASSERT_FALSE(r.has_value()) << c.entrada;
      EXPECT_EQ(r.error().mensagem(), c.resultado) << c.entrada;
    }
  }
}

// Output is lower case, but input may mix cases. An odd number of digits or a character outside
// the hexadecimal set is an error.
TEST(Hex, MinusculasEIda) {
  const Bytes b{0x00, 0x01, 0xab, 0xff, 0x7f};
  EXPECT_EQ(hex(b), "0001abff7f");
  EXPECT_EQ(deHex("0001ABff7f").value(), b);
  EXPECT_FALSE(deHex("abc").has_value());
  EXPECT_FALSE(deHex("zz").has_value());
  EXPECT_EQ(hex(Bytes{}), "");
}

}  // namespace
}  // namespace orvalis::core
