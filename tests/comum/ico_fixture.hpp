// ICO files built byte by byte, for the tests of the ICO reader and the tray.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvalis::teste {

inline void le16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8 & 0xff));
}

inline void le32(std::string& s, std::uint32_t v) {
  le16(s, v & 0xffff);
  le16(s, v >> 16);
}

struct Pixel {
  std::uint8_t r, g, b, a;
};

// A DIB as an icon entry stores it: BITMAPINFOHEADER with the doubled height,
// colour rows bottom-up padded to 4 bytes, then the 1-bit AND mask (1 =
// transparent), also bottom-up and padded. `pixels` are top-down.
inline std::string bmp(int w, int h, int bits, const std::vector<Pixel>& pixels,
                       const std::vector<bool>& transparente) {
  std::string s;
  le32(s, 40);
  le32(s, static_cast<std::uint32_t>(w));
  le32(s, static_cast<std::uint32_t>(2 * h));
  le16(s, 1);
  le16(s, static_cast<std::uint32_t>(bits));
  for (int i = 0; i < 6; ++i) le32(s, 0);
  const int passo = (w * bits + 31) / 32 * 4;
  for (int y = h - 1; y >= 0; --y) {
    std::string linha;
    for (int x = 0; x < w; ++x) {
      const Pixel& p = pixels[static_cast<std::size_t>(y * w + x)];
      linha += {static_cast<char>(p.b), static_cast<char>(p.g), static_cast<char>(p.r)};
      if (bits == 32) linha.push_back(static_cast<char>(p.a));
    }
    linha.resize(static_cast<std::size_t>(passo), '\0');
    s += linha;
  }
  const int passoMascara = (w + 31) / 32 * 4;
  for (int y = h - 1; y >= 0; --y) {
    std::string linha(static_cast<std::size_t>(passoMascara), '\0');
    for (int x = 0; x < w; ++x)
      if (transparente[static_cast<std::size_t>(y * w + x)])
        linha[static_cast<std::size_t>(x / 8)] |= static_cast<char>(0x80 >> (x % 8));
    s += linha;
  }
  return s;
}

// An ICO holding `imagens` in this order, each with its directory entry; the
// entries name the sizes in `lados` when given (the reader ignores them).
inline std::string ico(const std::vector<std::string>& imagens, const std::vector<int>& lados = {},
                       int bits = 32) {
  std::string s;
  le16(s, 0);
  le16(s, 1);
  le16(s, static_cast<std::uint32_t>(imagens.size()));
  std::uint32_t deslocamento = static_cast<std::uint32_t>(6 + 16 * imagens.size());
  for (std::size_t i = 0; i < imagens.size(); ++i) {
    const char lado = i < lados.size() ? static_cast<char>(lados[i]) : '\0';  // 256 is 0
    s += {lado, lado, '\0', '\0'};  // width, height, colours, reserved
    le16(s, 1);
    le16(s, static_cast<std::uint32_t>(bits));
    le32(s, static_cast<std::uint32_t>(imagens[i].size()));
    le32(s, deslocamento);
    deslocamento += static_cast<std::uint32_t>(imagens[i].size());
  }
  for (const auto& im : imagens) s += im;
  return s;
}

}  // namespace orvalis::teste
