#include "core/formato.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace orvalis::core {

namespace {

struct Faixa {
  char32_t inicio;
  char32_t fim;
};

constexpr Faixa kImprimiveis[] = {
#include "core/tabela_imprimivel.inc"
};

constexpr char kHex[] = "0123456789abcdef";

void anexarHex(std::string& s, std::uint32_t v, int digitos) {
  for (int i = digitos - 1; i >= 0; --i) s.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

constexpr bool controle(unsigned char b) { return b < 0x20 || b == 0x7F; }

// Whether any byte of `texto` is a control byte, eight bytes at a time: a
// log call pays this scan on every message, nearly all of which have none.
bool temControle(std::string_view texto) {
  constexpr std::uint64_t kUns = 0x0101010101010101u;
  constexpr std::uint64_t kAltos = 0x8080808080808080u;
  std::size_t i = 0;
  for (; i + 8 <= texto.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, texto.data() + i, 8);
    // A byte below 0x20 (among those below 0x80), or one equal to 0x7F.
    const std::uint64_t abaixo = (v - kUns * 0x20) & ~v & kAltos;
    const std::uint64_t x = v ^ (kUns * 0x7F);
    const std::uint64_t igual = (x - kUns) & ~x & kAltos;
    if ((abaixo | igual) != 0) return true;
  }
  for (; i < texto.size(); ++i) {
    if (controle(static_cast<unsigned char>(texto[i]))) return true;
  }
  return false;
}

}  // namespace

std::size_t tamanhoEscapado(std::string_view texto) {
  if (!temControle(texto)) return texto.size();
  std::size_t n = texto.size();
  for (char c : texto) n += controle(static_cast<unsigned char>(c)) ? 3 : 0;
  return n;
}

char* copiarEscapando(std::string_view texto, char* destino) {
  // Runs without a control byte, the whole text as a rule, go in one copy.
  const char* i = texto.data();
  const char* const fim = i + texto.size();
  for (;;) {
    const char* c =
        std::find_if(i, fim, [](char x) { return controle(static_cast<unsigned char>(x)); });
    destino = std::copy(i, c, destino);
    if (c == fim) return destino;
    const auto b = static_cast<unsigned char>(*c);
    *destino++ = '\\';
    *destino++ = 'x';
    *destino++ = kHex[b >> 4];
    *destino++ = kHex[b & 0xF];
    i = c + 1;
  }
}

void anexarEscapandoControles(std::string& saida, std::string_view texto) {
  const std::size_t antes = saida.size();
  saida.resize(antes + tamanhoEscapado(texto));
  copiarEscapando(texto, saida.data() + antes);
}

std::string escaparControles(std::string_view texto) {
  std::string s;
  s.reserve(texto.size());
  anexarEscapandoControles(s, texto);
  return s;
}

bool imprimivel(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  auto it = std::upper_bound(std::begin(kImprimiveis), std::end(kImprimiveis), c,
                             [](char32_t v, const Faixa& f) { return v < f.inicio; });
  if (it == std::begin(kImprimiveis)) return false;
  --it;
  return c <= it->fim;
}

Runa decodificarRuna(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  constexpr Runa invalida{0xFFFD, 1, false};
  std::size_t n;
  char32_t c;
  char32_t minimo;
  unsigned char baixo = 0x80, alto = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, c = b0 & 0x1F, minimo = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, c = b0 & 0x0F, minimo = 0x800;
    if (b0 == 0xE0) baixo = 0xA0;
    if (b0 == 0xED) alto = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, c = b0 & 0x07, minimo = 0x10000;
    if (b0 == 0xF0) baixo = 0x90;
    if (b0 == 0xF4) alto = 0x8F;
  } else {
    return invalida;
  }
  if (s.size() < n) return invalida;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char lo = i == 1 ? baixo : 0x80;
    const unsigned char hi = i == 1 ? alto : 0xBF;
    if (b < lo || b > hi) return invalida;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < minimo) return invalida;
  return {c, n, true};
}

void anexarUtf8(std::string& s, char32_t c) {
  if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (c >> 6)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (c >> 12)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (c >> 18)));
    s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string aspas(std::string_view texto) {
  std::string s;
  s.reserve(texto.size() + 2);
  s.push_back('"');
  while (!texto.empty()) {
    const Runa r = decodificarRuna(texto);
    if (!r.valida) {
      s += "\\x";
      anexarHex(s, static_cast<unsigned char>(texto[0]), 2);
      texto.remove_prefix(1);
      continue;
    }
    const char32_t c = r.valor;
    if (c == '"' || c == '\\') {
      s.push_back('\\');
      s.push_back(static_cast<char>(c));
    } else if (imprimivel(c)) {
      s.append(texto.substr(0, r.tamanho));
    } else {
      switch (c) {
        case '\a':
          s += "\\a";
          break;
        case '\b':
          s += "\\b";
          break;
        case '\f':
          s += "\\f";
          break;
        case '\n':
          s += "\\n";
          break;
        case '\r':
          s += "\\r";
          break;
        case '\t':
          s += "\\t";
          break;
        case '\v':
          s += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            s += "\\x";
            anexarHex(s, c, 2);
          } else if (c < 0x10000) {
            s += "\\u";
            anexarHex(s, c, 4);
          } else {
            s += "\\U";
            anexarHex(s, c, 8);
          }
      }
    }
    texto.remove_prefix(r.tamanho);
  }
  s.push_back('"');
  return s;
}

namespace {

// Writes v's fraction with `prec` digits into the front of `buf` working
// backwards from `w`, dropping trailing zeros and a bare point. Returns the
// new start and v's integer part. Same as Go's fmtFrac.
std::size_t fracao(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  bool imprimir = false;
  for (int i = 0; i < prec; ++i) {
    const auto digito = v % 10;
    imprimir = imprimir || digito != 0;
    if (imprimir) buf[--w] = static_cast<char>('0' + digito);
    v /= 10;
  }
  if (imprimir) buf[--w] = '.';
  return w;
}

std::size_t inteiro(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string duracao(std::chrono::nanoseconds d) {
  std::array<char, 40> buf{};
  std::size_t w = buf.size();
  const std::int64_t n = d.count();
  std::uint64_t u = static_cast<std::uint64_t>(n);
  const bool negativo = n < 0;
  if (negativo) u = 0 - u;

  constexpr std::uint64_t kSegundo = 1'000'000'000;
  if (u < kSegundo) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // µ in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fracao(buf.data(), w, u, prec);
    w = inteiro(buf.data(), w, u);
  } else {
    buf[--w] = 's';
    w = fracao(buf.data(), w, u, 9);
    w = inteiro(buf.data(), w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = inteiro(buf.data(), w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = inteiro(buf.data(), w, u);
      }
    }
  }
  if (negativo) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

std::chrono::nanoseconds arredondar(std::chrono::nanoseconds d, std::chrono::nanoseconds passo) {
  using ns = std::chrono::nanoseconds;
  const std::int64_t m = passo.count();
  std::int64_t v = d.count();
  if (m <= 0) return d;
  auto menosQueMetade = [m](std::int64_t x) {
    return static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(x) <
           static_cast<std::uint64_t>(m);
  };
  std::int64_t r = v % m;
  if (v < 0) {
    r = -r;
    if (menosQueMetade(r)) return ns(v + r);
    if (v >= ns::min().count() + (m - r)) return ns(v - (m - r));
    return ns::min();
  }
  if (menosQueMetade(r)) return ns(v - r);
  if (v <= ns::max().count() - (m - r)) return ns(v + m - r);
  return ns::max();
}

}  // namespace orvalis::core
