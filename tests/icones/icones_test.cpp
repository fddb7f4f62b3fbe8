// The embedded icons, read back with a parser of their own: the ICO layout
// Windows expects, and the colours each picture must have.
#include "icones/icones.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace orvalis::teste {
namespace {

constexpr std::array kLados = {256, 128, 96, 64, 48, 32, 24, 16};

std::uint32_t LerLe(std::string_view d, std::size_t pos, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(d[pos + i]);
  return v;
}

std::uint32_t LerBe32(std::string_view d, std::size_t pos) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(d[pos + i]);
  return v;
}

struct Entrada {
  int lado = 0;  // the directory's byte, 0 read as 256
  int altura = 0;
  int planos = 0;
  int bits = 0;
  std::string_view dados;
};

// The directory, with each entry's bytes; empty (and a test failure) when an
// entry lies outside the file.
std::vector<Entrada> LerDiretorio(std::string_view ico) {
  std::vector<Entrada> entradas;
  if (ico.size() < 6) {
    ADD_FAILURE() << "no ICO header";
    return {};
  }
  EXPECT_EQ(LerLe(ico, 0, 2), 0u) << "reserved";
  EXPECT_EQ(LerLe(ico, 2, 2), 1u) << "type (1 = icon)";
  const std::size_t n = LerLe(ico, 4, 2);
  if (ico.size() < 6 + 16 * n) {
    ADD_FAILURE() << "directory of " << n << " entries past the end of the file";
    return {};
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t p = 6 + 16 * i;
    Entrada e;
    e.lado = LerLe(ico, p, 1) == 0 ? 256 : static_cast<int>(LerLe(ico, p, 1));
    e.altura = LerLe(ico, p + 1, 1) == 0 ? 256 : static_cast<int>(LerLe(ico, p + 1, 1));
    e.planos = static_cast<int>(LerLe(ico, p + 4, 2));
    e.bits = static_cast<int>(LerLe(ico, p + 6, 2));
    const std::size_t tamanho = LerLe(ico, p + 8, 4);
    const std::size_t deslocamento = LerLe(ico, p + 12, 4);
    if (deslocamento < 6 + 16 * n || deslocamento > ico.size() ||
        tamanho > ico.size() - deslocamento) {
      ADD_FAILURE() << "entry " << i << " outside the file";
      return {};
    }
    e.dados = ico.substr(deslocamento, tamanho);
    entradas.push_back(e);
  }
  return entradas;
}

struct Pixel {
  int r, g, b, a;
};

// Bytes of one row of the AND mask: one bit a pixel, padded to 32 bits.
int LinhaMascara(int lado) { return (lado + 31) / 32 * 4; }

// Checks a 32-bit bitmap entry of lado × lado pixels and returns its pixels,
// rows top to bottom (the file stores them bottom-up).
std::vector<Pixel> LerBitmap(std::string_view bmp, int lado) {
  const std::size_t esperado =
      40 + static_cast<std::size_t>(lado) * lado * 4 + LinhaMascara(lado) * lado;
  if (bmp.size() != esperado) {
    ADD_FAILURE() << lado << " px: " << bmp.size() << " bytes, expected " << esperado;
    return {};
  }
  EXPECT_EQ(LerLe(bmp, 0, 4), 40u) << lado << " px: BITMAPINFOHEADER size";
  EXPECT_EQ(LerLe(bmp, 4, 4), static_cast<std::uint32_t>(lado)) << lado << " px: width";
  EXPECT_EQ(LerLe(bmp, 8, 4), static_cast<std::uint32_t>(2 * lado))
      << lado << " px: height counts the mask";
  EXPECT_EQ(LerLe(bmp, 12, 2), 1u) << lado << " px: planes";
  EXPECT_EQ(LerLe(bmp, 14, 2), 32u) << lado << " px: bits per pixel";
  EXPECT_EQ(LerLe(bmp, 16, 4), 0u) << lado << " px: compression (BI_RGB)";

  std::vector<Pixel> pixels(static_cast<std::size_t>(lado) * lado);
  int mascaraErrada = 0;
  const std::size_t inicioMascara = 40 + static_cast<std::size_t>(lado) * lado * 4;
  for (int y = 0; y < lado; ++y) {
    for (int x = 0; x < lado; ++x) {
      const std::size_t p = 40 + (static_cast<std::size_t>(y) * lado + x) * 4;
      const Pixel px{static_cast<std::uint8_t>(bmp[p + 2]), static_cast<std::uint8_t>(bmp[p + 1]),
                     static_cast<std::uint8_t>(bmp[p]), static_cast<std::uint8_t>(bmp[p + 3])};
      const auto byte =
          static_cast<std::uint8_t>(bmp[inicioMascara + y * LinhaMascara(lado) + x / 8]);
      const bool transparente = (byte & (0x80 >> (x % 8))) != 0;
      if (transparente != (px.a == 0)) ++mascaraErrada;
      pixels[static_cast<std::size_t>(lado - 1 - y) * lado + x] = px;
    }
  }
  EXPECT_EQ(mascaraErrada, 0) << lado << " px: AND mask bits that disagree with the alpha";
  return pixels;
}

enum class Tipo { kBandeja, kPictograma };

struct Icone {
  const char* nome;
  std::string_view (*bytes)();
  Tipo tipo;
};

void PrintTo(const Icone& i, std::ostream* os) { *os << i.nome; }

namespace icones = orvalis::icones;
const Icone kIcones[] = {
    {"bandeja", &icones::Bandeja, Tipo::kBandeja},
    {"status", &icones::Status, Tipo::kPictograma},
    {"certificados", &icones::Certificados, Tipo::kPictograma},
    {"configuracoes", &icones::Configuracoes, Tipo::kPictograma},
    {"logs", &icones::Logs, Tipo::kPictograma},
    {"atualizacao", &icones::Atualizacao, Tipo::kPictograma},
    {"ajuda", &icones::Ajuda, Tipo::kPictograma},
    {"sobre", &icones::Sobre, Tipo::kPictograma},
    {"site_desenvolvedor", &icones::SiteDesenvolvedor, Tipo::kPictograma},
    {"como_usar", &icones::ComoUsar, Tipo::kPictograma},
    {"sair", &icones::Sair, Tipo::kPictograma},
};

class Icones : public testing::TestWithParam<Icone> {};

INSTANTIATE_TEST_SUITE_P(Todos, Icones, testing::ValuesIn(kIcones),
                         [](const testing::TestParamInfo<Icone>& i) { return i.param.nome; });

TEST_P(Icones, TemOitoImagensNoFormatoDoWindows) {
  const std::string_view ico = GetParam().bytes();
  EXPECT_GE(ico.size(), 100u * 1024);
  EXPECT_LE(ico.size(), 200u * 1024);

  const auto entradas = LerDiretorio(ico);
  ASSERT_EQ(entradas.size(), kLados.size());
  std::size_t fim = 6 + 16 * entradas.size();
  for (std::size_t i = 0; i < entradas.size(); ++i) {
    const Entrada& e = entradas[i];
    const int lado = kLados[i];
    SCOPED_TRACE(testing::Message() << "entry " << i << ", " << lado << " px");
    EXPECT_EQ(e.lado, lado);
    EXPECT_EQ(e.altura, lado);
    EXPECT_EQ(e.planos, 1);
    EXPECT_EQ(e.bits, 32);
    // Images follow the directory one after another, none overlapping.
    EXPECT_EQ(static_cast<std::size_t>(e.dados.data() - ico.data()), fim);
    fim += e.dados.size();
    if (lado == 256) {
      ASSERT_GE(e.dados.size(), 24u);
      EXPECT_EQ(e.dados.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
      EXPECT_EQ(e.dados.substr(12, 4), "IHDR");
      EXPECT_EQ(LerBe32(e.dados, 16), 256u);
      EXPECT_EQ(LerBe32(e.dados, 20), 256u);
    } else {
      EXPECT_FALSE(LerBitmap(e.dados, lado).empty());
    }
  }
  EXPECT_EQ(fim, ico.size());
}

// Menu pictograms are black on a transparent field; the tray icon is white
// with a green stroke at the lower right, which also shows the rows are not
// upside down. Every bitmap size is drawn, not left empty.
TEST_P(Icones, CoresDoDesenho) {
  const auto entradas = LerDiretorio(GetParam().bytes());
  ASSERT_EQ(entradas.size(), kLados.size());
  for (std::size_t i = 1; i < entradas.size(); ++i) {
    const int lado = kLados[i];
    SCOPED_TRACE(testing::Message() << lado << " px");
    const auto pixels = LerBitmap(entradas[i].dados, lado);
    ASSERT_EQ(pixels.size(), static_cast<std::size_t>(lado) * lado);

    const auto cobertos =
        std::count_if(pixels.begin(), pixels.end(), [](const Pixel& p) { return p.a >= 128; });
    EXPECT_GE(cobertos * 25, static_cast<std::ptrdiff_t>(pixels.size()))
        << "less than 4% of the field is drawn";
    if (GetParam().tipo == Tipo::kPictograma) {
      const auto claros = std::count_if(pixels.begin(), pixels.end(), [](const Pixel& p) {
        return p.a > 0 && std::max({p.r, p.g, p.b}) > 0x40;
      });
      EXPECT_EQ(claros, 0) << "visible pixels that are not dark";
    } else {
      const auto brancos = std::count_if(pixels.begin(), pixels.end(), [](const Pixel& p) {
        return p.a >= 0xE0 && std::min({p.r, p.g, p.b}) >= 0xE0;
      });
      long verdes = 0, somaX = 0, somaY = 0;
      for (int y = 0; y < lado; ++y) {
        for (int x = 0; x < lado; ++x) {
          const Pixel& p = pixels[static_cast<std::size_t>(y) * lado + x];
          if (p.a >= 0xC0 && p.g >= 0x80 && p.g >= p.r + 0x40 && p.g >= p.b + 0x40) {
            ++verdes;
            somaX += x;
            somaY += y;
          }
        }
      }
      EXPECT_GT(brancos, 0) << "no white pixel";
      ASSERT_GT(verdes, 0) << "no green pixel";
      EXPECT_GT(somaX * 2, verdes * lado) << "the green stroke is not on the right";
      EXPECT_GT(somaY * 2, verdes * lado) << "the green stroke is not at the bottom";
    }
  }
}

}  // namespace
}  // namespace orvalis::teste
