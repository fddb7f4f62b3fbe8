#include "platform/winui/ico.hpp"

#include <cstddef>
#include <cstring>

namespace orvalis::platform::ico {

namespace {

constexpr std::size_t kDiretorio = 6;
constexpr std::size_t kEntrada = 16;
constexpr std::size_t kCabecalhoBmp = 40;  // BITMAPINFOHEADER
// No icon worth showing is larger; the limit keeps a hostile header from
// asking for gigabytes before the bounds checks see the data.
constexpr int kLadoMaximo = 1024;
// Entries may share their data, so the file's size does not bound what they
// decode to: the whole file may not decode to more than this.
constexpr std::size_t kDecodificadoMaximo = 64u << 20;
constexpr char kAssinaturaPng[] = "\x89PNG\r\n\x1a\n";

std::uint32_t le16(std::string_view s, std::size_t i) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[i])) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[i + 1])) << 8;
}

std::uint32_t le32(std::string_view s, std::size_t i) { return le16(s, i) | le16(s, i + 2) << 16; }

std::uint32_t be32(std::string_view s, std::size_t i) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) v = v << 8 | static_cast<std::uint8_t>(s[i + k]);
  return v;
}

bool ladoValido(std::int64_t lado) { return lado > 0 && lado <= kLadoMaximo; }

// The size comes from the PNG's own IHDR chunk, which is what a decoder will
// honour, not from the directory's one-byte fields.
core::Resultado<Imagem> lerPng(std::string_view dados) {
  if (dados.size() < 24 || dados.substr(12, 4) != "IHDR")
    return core::falha("PNG sem cabeçalho IHDR");
  const std::int64_t largura = be32(dados, 16);
  const std::int64_t altura = be32(dados, 20);
  if (!ladoValido(largura) || !ladoValido(altura))
    return core::falha("PNG de tamanho inválido ({}×{})", largura, altura);
  Imagem im;
  im.largura = static_cast<int>(largura);
  im.altura = static_cast<int>(altura);
  im.png.assign(dados);
  return im;
}

// A DIB as icons store it: BITMAPINFOHEADER whose height counts the colour
// (XOR) rows and the 1-bit AND mask together, both bottom-up, rows padded to
// 4 bytes.
core::Resultado<Imagem> lerBmp(std::string_view dados) {
  if (dados.size() < kCabecalhoBmp) return core::falha("cabeçalho de bitmap truncado");
  const std::uint32_t tamCabecalho = le32(dados, 0);
  if (tamCabecalho < kCabecalhoBmp || tamCabecalho > dados.size())
    return core::falha("cabeçalho de bitmap inválido ({} bytes)", tamCabecalho);
  const auto largura = static_cast<std::int32_t>(le32(dados, 4));
  const auto alturaDupla = static_cast<std::int32_t>(le32(dados, 8));
  const std::uint32_t bits = le16(dados, 14);
  const std::uint32_t compressao = le32(dados, 16);
  if (!ladoValido(largura) || alturaDupla <= 0 || alturaDupla % 2 != 0 ||
      !ladoValido(alturaDupla / 2))
    return core::falha("bitmap de tamanho inválido ({}×{})", largura, alturaDupla);
  if (bits != 32 && bits != 24)
    return core::falha("bitmap de {} bits por pixel não suportado", bits);
  if (compressao != 0) return core::falha("bitmap comprimido não suportado");

  const std::size_t w = static_cast<std::size_t>(largura);
  const std::size_t h = static_cast<std::size_t>(alturaDupla / 2);
  const std::size_t passoCor = (w * bits + 31) / 32 * 4;
  const std::size_t passoMascara = (w + 31) / 32 * 4;
  const std::size_t inicioCor = tamCabecalho;
  const std::size_t inicioMascara = inicioCor + passoCor * h;
  const std::size_t fimMascara = inicioMascara + passoMascara * h;
  if (inicioMascara > dados.size()) return core::falha("pixels do bitmap truncados");
  // 32-bit images carry their alpha; writers that leave out the mask are tolerated.
  const bool temMascara = fimMascara <= dados.size();
  if (bits == 24 && !temMascara) return core::falha("máscara do bitmap truncada");

  Imagem im;
  im.largura = static_cast<int>(w);
  im.altura = static_cast<int>(h);
  im.rgba.resize(w * h * 4);
  bool algumAlfa = false;
  for (std::size_t y = 0; y < h; ++y) {
    const std::size_t linha = inicioCor + (h - 1 - y) * passoCor;
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t p = linha + x * (bits / 8);
      std::uint8_t* d = &im.rgba[(y * w + x) * 4];
      d[0] = static_cast<std::uint8_t>(dados[p + 2]);
      d[1] = static_cast<std::uint8_t>(dados[p + 1]);
      d[2] = static_cast<std::uint8_t>(dados[p]);
      d[3] = bits == 32 ? static_cast<std::uint8_t>(dados[p + 3]) : 0xff;
      algumAlfa = algumAlfa || d[3] != 0;
    }
  }
  // 24-bit images, and 32-bit ones from writers that left the alpha at zero
  // everywhere (as Windows also assumes), take transparency from the mask.
  if (temMascara && (bits == 24 || !algumAlfa)) {
    for (std::size_t y = 0; y < h; ++y) {
      const std::size_t linha = inicioMascara + (h - 1 - y) * passoMascara;
      for (std::size_t x = 0; x < w; ++x) {
        const auto byte = static_cast<std::uint8_t>(dados[linha + x / 8]);
        const bool transparente = (byte >> (7 - x % 8) & 1) != 0;
        im.rgba[(y * w + x) * 4 + 3] = transparente ? 0 : 0xff;
      }
    }
  }
  return im;
}

}  // namespace

core::Resultado<std::vector<Imagem>> Ler(std::string_view arquivo) {
  if (arquivo.size() < kDiretorio) return core::falha("ICO truncado");
  if (le16(arquivo, 0) != 0 || le16(arquivo, 2) != 1) return core::falha("não é um arquivo ICO");
  const std::size_t n = le16(arquivo, 4);
  if (n == 0) return core::falha("ICO sem imagens");
  if (kDiretorio + n * kEntrada > arquivo.size()) return core::falha("diretório do ICO truncado");

  std::vector<Imagem> imagens;
  imagens.reserve(n);
  std::size_t decodificado = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t e = kDiretorio + i * kEntrada;
    const std::uint64_t tamanho = le32(arquivo, e + 8);
    const std::uint64_t inicio = le32(arquivo, e + 12);
    if (tamanho == 0 || inicio + tamanho > arquivo.size())
      return core::falha("imagem {} do ICO fora do arquivo", i);
    const std::string_view dados = arquivo.substr(inicio, tamanho);
    const bool png = dados.size() >= 8 && std::memcmp(dados.data(), kAssinaturaPng, 8) == 0;
    auto imagem = png ? lerPng(dados) : lerBmp(dados);
    if (!imagem)
      return std::unexpected(envolver(fmt::format("imagem {} do ICO", i), imagem.error()));
    decodificado += imagem->rgba.size() + imagem->png.size();
    if (decodificado > kDecodificadoMaximo) return core::falha("ICO grande demais ao decodificar");
    imagens.push_back(std::move(*imagem));
  }
  return imagens;
}

}  // namespace orvalis::platform::ico
