// Reading ICO files: the images of a Windows icon, for the back ends that do
// not take ICO bytes as they are (the StatusNotifierItem and dbusmenu).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/erro.hpp"

namespace orvalis::platform::ico {

struct Imagem {
  int largura = 0;
  int altura = 0;
  // Bitmap entries: largura × altura pixels, rows top to bottom, each pixel
  // R, G, B, A (straight alpha). Empty for a PNG entry.
  std::vector<std::uint8_t> rgba;
  // PNG entries: the PNG file as stored. Empty for a bitmap entry.
  std::string png;
};

// Every image of the file, in the order of its directory. Bitmap entries of
// 32 bits per pixel keep their alpha; 24-bit ones take it from the AND mask.
// Malformed input (a truncated directory, an entry outside the file, an
// unsupported bit depth, absurd sizes) is an error, never a crash.
core::Resultado<std::vector<Imagem>> Ler(std::string_view arquivo);

}  // namespace orvalis::platform::ico
