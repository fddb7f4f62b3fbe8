#include "platform/winui/ico.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "comum/ico_fixture.hpp"

namespace orvalis::platform::ico {
namespace {

using teste::bmp;
using teste::ico;
using teste::le16;
using teste::le32;
using teste::Pixel;

using ::testing::HasSubstr;

// Signature, IHDR and an IEND: enough for the reader, which keeps PNG bytes as they are.
std::string png(std::uint32_t w, std::uint32_t h) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  s += std::string("\0\0\0\x0dIHDR", 8);
  for (std::uint32_t v : {w, h})
    for (int k = 3; k >= 0; --k) s.push_back(static_cast<char>(v >> (8 * k) & 0xff));
  s += std::string("\x08\x06\0\0\0", 5);
  s += std::string("\0\0\0\0", 4);  // CRC, unchecked here
  s += std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  return s;
}

std::vector<std::uint8_t> rgba(const std::vector<Pixel>& ps) {
  std::vector<std::uint8_t> v;
  for (const Pixel& p : ps) v.insert(v.end(), {p.r, p.g, p.b, p.a});
  return v;
}

const std::vector<Pixel> k2x2 = {{0xff, 0x00, 0x00, 0xff},
                                 {0x00, 0xff, 0x00, 0x80},
                                 {0x00, 0x00, 0xff, 0x00},
                                 {0x10, 0x20, 0x30, 0x40}};

TEST(Ico, Bitmap32GuardaAlfaEViraDeCimaParaBaixo) {
  // The mask says everything is transparent: 32-bit images must ignore it.
  const auto r = Ler(ico({bmp(2, 2, 32, k2x2, {true, true, true, true})}));
  ASSERT_TRUE(r.has_value()) << r.error().mensagem();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].largura, 2);
  EXPECT_EQ((*r)[0].altura, 2);
  EXPECT_EQ((*r)[0].rgba, rgba(k2x2));
  EXPECT_TRUE((*r)[0].png.empty());
}

TEST(Ico, Bitmap24TiraAlfaDaMascara) {
  // 3×3: odd width, so colour rows carry padding and mask bits cross no byte.
  std::vector<Pixel> ps;
  std::vector<bool> mascara;
  for (int i = 0; i < 9; ++i) {
    ps.push_back({static_cast<std::uint8_t>(i * 20), static_cast<std::uint8_t>(i), 7, 0});
    mascara.push_back(i % 2 == 0);
  }
  const auto r = Ler(ico({bmp(3, 3, 24, ps, mascara)}));
  ASSERT_TRUE(r.has_value()) << r.error().mensagem();
  std::vector<Pixel> esperado = ps;
  for (std::size_t i = 0; i < esperado.size(); ++i) esperado[i].a = mascara[i] ? 0 : 0xff;
  EXPECT_EQ((*r)[0].rgba, rgba(esperado));
}

TEST(Ico, Bitmap32SemAlfaAlgumUsaMascara) {
  // Old writers leave alpha at zero and draw the shape in the mask.
  std::vector<Pixel> ps = k2x2;
  for (auto& p : ps) p.a = 0;
  const auto r = Ler(ico({bmp(2, 2, 32, ps, {false, true, true, false})}));
  ASSERT_TRUE(r.has_value()) << r.error().mensagem();
  for (auto& p : ps) p.a = 0xff;
  ps[1].a = ps[2].a = 0;
  EXPECT_EQ((*r)[0].rgba, rgba(ps));
}

TEST(Ico, MascaraDeLarguraMaiorQue32Bits) {
  // 40 pixels: the mask row is 8 bytes, the last bits land in the second word.
  std::vector<Pixel> ps(40 * 1, {1, 2, 3, 0});
  std::vector<bool> mascara(40, false);
  mascara[39] = mascara[33] = true;
  const auto r = Ler(ico({bmp(40, 1, 24, ps, mascara)}));
  ASSERT_TRUE(r.has_value()) << r.error().mensagem();
  const auto& v = (*r)[0].rgba;
  for (int x = 0; x < 40; ++x)
    EXPECT_EQ(v[static_cast<std::size_t>(x * 4 + 3)], x == 39 || x == 33 ? 0 : 0xff) << x;
}

TEST(Ico, PngDevolvidoComoEstaNaOrdemDoDiretorio) {
  const std::string p = png(256, 256);
  const auto r = Ler(ico({p, bmp(2, 2, 32, k2x2, {false, false, false, false})}));
  ASSERT_TRUE(r.has_value()) << r.error().mensagem();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].png, p);
  EXPECT_EQ((*r)[0].largura, 256);
  EXPECT_EQ((*r)[0].altura, 256);
  EXPECT_TRUE((*r)[0].rgba.empty());
  EXPECT_EQ((*r)[1].largura, 2);
}

// Byte surgery on a valid file.
std::string alterado(std::string s, std::size_t onde, std::uint32_t valor, int largura = 4) {
  for (int k = 0; k < largura; ++k)
    s[onde + static_cast<std::size_t>(k)] = static_cast<char>(valor >> (8 * k));
  return s;
}

TEST(Ico, EntradasMalformadasSaoErros) {
  const std::string bom32 = ico({bmp(2, 2, 32, k2x2, {false, false, false, false})});
  const std::string bom24 = ico({bmp(2, 2, 24, k2x2, {false, false, false, false})});
  constexpr std::size_t bmpEm = 22;  // the only image starts right after its entry
  const struct {
    const char* nome;
    std::string entrada;
    const char* erro;
  } casos[] = {
      {"vazio", "", "ICO truncado"},
      {"cabecalho_curto", bom32.substr(0, 5), "ICO truncado"},
      {"reservado", alterado(bom32, 0, 1, 2), "não é um arquivo ICO"},
      {"cursor", alterado(bom32, 2, 2, 2), "não é um arquivo ICO"},
      {"sem_imagens", alterado(bom32, 4, 0, 2).substr(0, 6), "ICO sem imagens"},
      {"diretorio_truncado", alterado(bom32, 4, 0xffff, 2), "diretório do ICO truncado"},
      {"entrada_alem_do_fim", alterado(bom32, 6 + 12, 0xfffffff0u), "fora do arquivo"},
      {"tamanho_alem_do_fim", alterado(bom32, 6 + 8, 0xffffffffu), "fora do arquivo"},
      {"tamanho_zero", alterado(bom32, 6 + 8, 0), "fora do arquivo"},
      {"imagem_truncada", bom32.substr(0, bom32.size() - 1), "fora do arquivo"},
      {"cabecalho_bmp_curto", alterado(bom32, 6 + 8, 39), "cabeçalho de bitmap truncado"},
      {"bisize_pequeno", alterado(bom32, bmpEm, 12), "cabeçalho de bitmap inválido"},
      {"bisize_enorme", alterado(bom32, bmpEm, 0x7fffffff), "cabeçalho de bitmap inválido"},
      {"largura_zero", alterado(bom32, bmpEm + 4, 0), "tamanho inválido"},
      {"largura_negativa", alterado(bom32, bmpEm + 4, static_cast<std::uint32_t>(-2)),
       "tamanho inválido"},
      {"largura_absurda", alterado(bom32, bmpEm + 4, 1025), "tamanho inválido"},
      {"largura_gigante", alterado(bom32, bmpEm + 4, 0x40000000), "tamanho inválido"},
      {"altura_impar", alterado(bom32, bmpEm + 8, 3), "tamanho inválido"},
      {"altura_de_cima_para_baixo", alterado(bom32, bmpEm + 8, static_cast<std::uint32_t>(-4)),
       "tamanho inválido"},
      {"altura_absurda", alterado(bom32, bmpEm + 8, 2 * 1025), "tamanho inválido"},
      {"oito_bits", alterado(bom32, bmpEm + 14, 8, 2), "8 bits por pixel não suportado"},
      {"zero_bits", alterado(bom32, bmpEm + 14, 0, 2), "0 bits por pixel não suportado"},
      {"comprimido", alterado(bom32, bmpEm + 16, 3), "comprimido não suportado"},
      // Claims 1024×1024 with a few bytes behind: refused before anything is allocated.
      {"pixels_truncados", alterado(alterado(bom32, bmpEm + 4, 1024), bmpEm + 8, 2048),
       "pixels do bitmap truncados"},
      {"mascara_24_truncada",
       [&] {
         std::string s = bom24.substr(0, bom24.size() - 1);
         return alterado(s, 6 + 8, static_cast<std::uint32_t>(s.size() - bmpEm));
       }(),
       "máscara do bitmap truncada"},
      {"png_sem_ihdr", ico({std::string("\x89PNG\r\n\x1a\n\0\0\0\0IDAT0000", 20)}),
       "sem cabeçalho IHDR"},
      {"png_truncado", ico({png(16, 16).substr(0, 20)}), "sem cabeçalho IHDR"},
      {"png_absurdo", ico({png(100000, 16)}), "PNG de tamanho inválido"},
      {"png_vazio", ico({png(16, 0)}), "PNG de tamanho inválido"},
  };
  for (const auto& c : casos) {
    const auto r = Ler(c.entrada);
    ASSERT_FALSE(r.has_value()) << c.nome;
    EXPECT_THAT(r.error().mensagem(), HasSubstr(c.erro)) << c.nome;
  }
}

TEST(Ico, Bitmap32SemMascaraAceito) {
  std::string im = bmp(2, 2, 32, k2x2, {false, false, false, false});
  im.resize(im.size() - 8);  // two 4-byte mask rows
  const auto r = Ler(ico({im}));
  ASSERT_TRUE(r.has_value()) << r.error().mensagem();
  EXPECT_EQ((*r)[0].rgba, rgba(k2x2));
}

TEST(Ico, ErroDaSegundaImagemDizQual) {
  const auto r = Ler(ico({png(16, 16), bmp(2, 2, 24, k2x2, std::vector<bool>(4)).substr(0, 30)}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().mensagem(), "imagem 1 do ICO: cabeçalho de bitmap truncado");
}

// Every prefix and every single-byte change of a valid file either decodes to
// consistent images or is an error; under the sanitizers, nothing reads out of bounds.
TEST(Ico, CortesEMutacoesNuncaQuebram) {
  std::vector<Pixel> ps(9 * 5, {9, 8, 7, 6});
  const std::string bom = ico({png(48, 48), bmp(9, 5, 24, ps, std::vector<bool>(45, true)),
                               bmp(9, 5, 32, ps, std::vector<bool>(45, false))});
  auto coerente = [](const std::string& entrada) {
    const auto r = Ler(entrada);
    if (!r) return;
    for (const Imagem& im : *r) {
      ASSERT_GT(im.largura, 0);
      ASSERT_GT(im.altura, 0);
      if (im.png.empty()) {
        ASSERT_EQ(im.rgba.size(), static_cast<std::size_t>(im.largura * im.altura * 4));
      }
    }
  };
  for (std::size_t n = 0; n < bom.size(); ++n) coerente(bom.substr(0, n));
  for (std::size_t i = 0; i < bom.size(); ++i)
    for (std::uint8_t v : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
      std::string s = bom;
      s[i] = static_cast<char>(v);
      coerente(s);
    }
}

// Directory entries may all point at the same data: a small file must not
// decode to gigabytes.
TEST(IcoAmplificacao, EntradasQueRepetemOMesmoBitmapTemLimite) {
  const int lado = 512;
  const std::vector<Pixel> pixels(static_cast<std::size_t>(lado * lado), Pixel{1, 2, 3, 4});
  const std::string dados = bmp(lado, lado, 32, pixels, std::vector<bool>(pixels.size(), false));
  const auto repetir = [&](std::uint32_t n) {
    std::string s;
    le16(s, 0);
    le16(s, 1);
    le16(s, n);
    const std::uint32_t inicio = 6 + 16 * n;
    for (std::uint32_t i = 0; i < n; ++i) {
      s += std::string(4, '\0');
      le16(s, 1);
      le16(s, 32);
      le32(s, static_cast<std::uint32_t>(dados.size()));
      le32(s, inicio);
    }
    return s + dados;
  };
  ASSERT_TRUE(Ler(repetir(8)));       // 8 MiB decoded: fine
  const auto r = Ler(repetir(1000));  // 1 GiB would be decoded
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensagem(), "ICO grande demais ao decodificar");
}

}  // namespace
}  // namespace orvalis::platform::ico
