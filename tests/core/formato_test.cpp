/*
 * Checks duration formatting and rounding, string quoting, control-byte escaping and UTF-8
 * decoding against exact expected outputs. The table loops stream the input into the failure
 * message, which identifies the row. The tests share no state, so they can run in any order.
 */
#include "core/formato.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace orvalis::core {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// Below one second the largest unit with a nonzero whole part is used: 1100ns is 1.1µs. From one
// second on, zero units after the first stay, so 1h is 1h0m0s. The minimum's magnitude is one more
// than the maximum's, so negating it in 64 bits would overflow.
TEST(Formato, DuracaoNaFormaCompacta) {
  const struct {
    nanoseconds d;
    const char* texto;
  } casos[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {15ms, "15ms"},
      {999ms, "999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1204ms, "1.204s"},
      {3300ms, "3.3s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {2min + 4ms, "2m0.004s"},
      {1h, "1h0m0s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : casos) EXPECT_EQ(duracao(c.d), c.texto) << c.d.count();
}

// A remainder of at least half the step moves away from zero: 1499999ns leaves 499999 and gives
// 1ms, 1500000ns gives 2ms. The extremes return unchanged because rounding them would leave the
// 64-bit range.
TEST(Formato, ArredondarAoMilissegundoMetadesParaLongeDoZero) {
  const struct {
    nanoseconds d;
    nanoseconds esperado;
  } casos[] = {
      {0ns, 0ns},
      {499999ns, 0ns},
      {500000ns, 1ms},
      {1499999ns, 1ms},
      {1500000ns, 2ms},
      {-500000ns, -1ms},
      {-499999ns, 0ns},
      {1203500000ns, 1204ms},
      {nanoseconds::max(), nanoseconds::max()},
      {nanoseconds::min(), nanoseconds::min()},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(arredondar(c.d, 1ms), c.esperado) << c.d.count();
  }
  EXPECT_EQ(arredondar(1234ns, 0ns), 1234ns);
  EXPECT_EQ(duracaoMs(400us), "0s");
  // Rounding comes before formatting: 1203.5ms becomes 1204ms, hence 1.204s.
  EXPECT_EQ(duracaoMs(1203500us), "1.204s");
  EXPECT_EQ(duracaoMs(14500us), "15ms");
}

TEST(Formato, AspasComoStrconvQuote) {
  const struct {
    std::string entrada;
    const char* saida;
  } casos[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"JOÃO DA SILVA:12345678900", "\"JOÃO DA SILVA:12345678900\""},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"aspas \" e barra \\", R"("aspas \" e barra \\")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"\x7f", R"("\x7f")"},
      {"abc\xff"
       "def",
       R"("abc\xffdef")"},
      {"\xe2\x82", R"("\xe2\x82")"},          // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\u263a", "\"\u263a\""},
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},  // spaces other than ASCII
      {"\u2028", R"("\u2028")"},
      {"\u200b", R"("\u200b")"},  // format character
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\U0001F600", "\"\U0001F600\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
  };
  for (const auto& c : casos) EXPECT_EQ(aspas(c.entrada), c.saida) << c.entrada;
}

// Every byte value at every position of texts longer than one 8-byte word,
// against the rule itself: only bytes below 0x20 and 0x7F change, each to
// "\xhh", and the size agrees with what is written.
TEST(Formato, EscaparControlesEmQualquerPosicao) {
  // Seventeen bytes make two full words and one byte left over, so the tail is covered too.
  const std::string base = "texto-de-17-bytes";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // The int is compared because a signed char would make bytes from 0x80 up negative, and so
    // below 0x20.
    const bool controle = b < 0x20 || b == 0x7F;
    const std::string escapado = controle ? fmt::format("\\x{:02x}", b) : std::string(1, c);
    for (std::size_t pos = 0; pos < base.size(); ++pos) {
      std::string entrada = base;
      entrada[pos] = c;
      std::string esperado = base;
      esperado.replace(pos, 1, escapado);
      ASSERT_EQ(escaparControles(entrada), esperado) << "byte " << b << " at " << pos;
      ASSERT_EQ(tamanhoEscapado(entrada), esperado.size()) << "byte " << b << " at " << pos;
    }
  }
  EXPECT_EQ(escaparControles("ação — até já 𝄞\t\x7f"), "ação — até já 𝄞\\x09\\x7f");
  EXPECT_EQ(escaparControles(""), "");
}

TEST(Formato, DecodificarRuna) {
  EXPECT_EQ(decodificarRuna("a").valor, U'a');
  const Runa r = decodificarRuna("\xF0\x9F\x98\x80z");
  EXPECT_TRUE(r.valida);
  EXPECT_EQ(r.valor, U'\U0001F600');
  EXPECT_EQ(r.tamanho, 4u);
  // Size 1 on failure lets a caller step over one bad byte and resume, even when a longer sequence
  // was malformed.
  for (std::string_view ruim : {"\x80", "\xC1\xBF", "\xE0\x80\x80", "\xF4\x90\x80\x80", "\xF5"}) {
    const Runa x = decodificarRuna(ruim);
    EXPECT_FALSE(x.valida);
    EXPECT_EQ(x.tamanho, 1u);
    EXPECT_EQ(x.valor, U'\uFFFD');
  }
}

}  // namespace
}  // namespace orvalis::core
