// What the agent's JSON decoder should make of a text, worked out by another
// parser (nlohmann/json's SAX reader) and the decoding rules written out
// plainly: keys matched to member names by Go's case folding, later keys
// winning, null leaving texts and booleans alone, a value of another type
// failing the whole decoding. Shared by the fuzz targets that decode JSON.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvalis::fuzz {

// RFC 3629 UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
inline bool utf8Valido(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t c;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 2, c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3, c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4, c = b & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < n) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      c = c << 6 | (d & 0x3F);
    }
    const std::uint32_t minimo = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (c < minimo || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return false;
    i += n;
  }
  return true;
}

// A key as Go's encoding/json compares it with an ASCII field name: ASCII
// letters in lower case, the Kelvin sign as k and the long s as s (the only
// other runes whose simple case folding reaches an ASCII letter).
inline std::string dobrarChave(std::string_view chave) {
  std::string r;
  for (std::size_t i = 0; i < chave.size();) {
    if (chave.substr(i).starts_with("\xE2\x84\xAA")) {
      r += 'k';
      i += 3;
    } else if (chave.substr(i).starts_with("\xC5\xBF")) {
      r += 's';
      i += 2;
    } else {
      const char c = chave[i++];
      r += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return r;
}

enum class TipoJson { Nulo, Logico, Numero, Texto, Lista, Objeto };

// One member of the top-level object as the other parser read it.
struct ValorLido {
  TipoJson tipo;
  bool logico = false;
  std::string texto;
  // For a list: its elements' types and, for texts, their values.
  std::vector<std::pair<TipoJson, std::string>> elementos;
};

struct Leitura {
  bool valida = false;       // the other parser took the text (its first value, when asked)
  bool transbordou = false;  // it refused a number too large for a double, which JSON allows
  TipoJson topo = TipoJson::Nulo;
  std::vector<std::pair<std::string, ValorLido>> membros;  // in order, duplicates kept
  std::size_t profundidade = 0;                            // deepest nesting, the top level as 1
};

// Reads the text's first value (or, `inteiro`, the whole text) with nlohmann's
// SAX parser, keeping only what the decoding rules look at.
inline Leitura lerComNlohmann(std::string_view texto, bool inteiro) {
  using json = nlohmann::json;
  struct Leitor : nlohmann::json_sax<json> {
    Leitura l;
    std::vector<bool> pilha;  // open containers, true for objects
    std::string chave;

    void valor(TipoJson t, bool b = false, const std::string* s = nullptr) {
      if (pilha.empty()) {
        l.topo = t;
      } else if (pilha.size() == 1 && pilha[0]) {
        ValorLido v{t, b, s != nullptr ? *s : std::string(), {}};
        l.membros.emplace_back(chave, std::move(v));
      } else if (pilha.size() == 2 && pilha[0] && !pilha[1]) {
        l.membros.back().second.elementos.emplace_back(t, s != nullptr ? *s : std::string());
      }
    }
    bool abrir(TipoJson t) {
      valor(t);
      pilha.push_back(t == TipoJson::Objeto);
      l.profundidade = std::max(l.profundidade, pilha.size());
      return true;
    }
    bool null() override { return valor(TipoJson::Nulo), true; }
    bool boolean(bool b) override { return valor(TipoJson::Logico, b), true; }
    bool number_integer(number_integer_t) override { return valor(TipoJson::Numero), true; }
    bool number_unsigned(number_unsigned_t) override { return valor(TipoJson::Numero), true; }
    bool number_float(number_float_t, const string_t&) override {
      return valor(TipoJson::Numero), true;
    }
    bool string(string_t& s) override { return valor(TipoJson::Texto, false, &s), true; }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return abrir(TipoJson::Objeto); }
    bool key(string_t& k) override {
      chave = k;
      return true;
    }
    bool end_object() override { return pilha.pop_back(), true; }
    bool start_array(std::size_t) override { return abrir(TipoJson::Lista); }
    bool end_array() override { return pilha.pop_back(), true; }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
      l.transbordou = e.id == 406;  // out_of_range: number overflow
      return false;
    }
  } leitor;
  const bool ok =
      json::sax_parse(texto.begin(), texto.end(), &leitor, json::input_format_t::json, inteiro);
  leitor.l.valida = ok;
  return leitor.l;
}

// A member as the model fills it.
using ValorModelo = std::variant<std::string, bool, std::optional<std::vector<std::string>>>;

struct MembroModelo {
  std::string_view nome;
  ValorModelo valor;  // its kind is the member's type; its value the one before decoding
};

// Whether decoding the text succeeds and, if it does, the members' values.
// nullopt when the rules cannot tell: the other parser refused a text whose
// \u escapes include surrogates, which the agent's decoder takes as U+FFFD
// when unpaired, as Go's does, where nlohmann's refuses them; or it refused
// a number too large for a double; or it took a text holding a NUL byte,
// where it stops reading.
inline std::optional<bool> aplicarRegras(std::string_view texto, bool inteiro,
                                         std::vector<MembroModelo>& membros) {
  const Leitura l = lerComNlohmann(texto, inteiro);
  if (l.transbordou) return std::nullopt;
  if (!l.valida) {
    for (std::size_t i = 0; i + 2 < texto.size(); ++i) {
      if (texto[i] == '\\' && texto[i + 1] == 'u' && (texto[i + 2] == 'd' || texto[i + 2] == 'D')) {
        return std::nullopt;
      }
    }
    return false;
  }
  // nlohmann's reader takes a NUL byte for the end of the input.
  if (texto.find('\0') != std::string_view::npos) return std::nullopt;
  if (l.profundidade > 10000) return false;
  if (l.topo != TipoJson::Nulo && l.topo != TipoJson::Objeto) return false;
  bool ok = true;
  for (const auto& [chave, v] : l.membros) {
    const std::string dobrada = dobrarChave(chave);
    auto m = std::find_if(membros.begin(), membros.end(),
                          [&](const MembroModelo& mm) { return mm.nome == dobrada; });
    if (m == membros.end()) continue;
    if (auto* s = std::get_if<std::string>(&m->valor)) {
      if (v.tipo == TipoJson::Texto) {
        *s = v.texto;
      } else if (v.tipo != TipoJson::Nulo) {
        ok = false;
      }
    } else if (auto* b = std::get_if<bool>(&m->valor)) {
      if (v.tipo == TipoJson::Logico) {
        *b = v.logico;
      } else if (v.tipo != TipoJson::Nulo) {
        ok = false;
      }
    } else {
      auto& lista = std::get<std::optional<std::vector<std::string>>>(m->valor);
      if (v.tipo == TipoJson::Nulo) {
        lista.reset();
      } else if (v.tipo == TipoJson::Lista) {
        lista.emplace();
        for (const auto& [t, elemento] : v.elementos) {
          if (t != TipoJson::Texto && t != TipoJson::Nulo) ok = false;
          lista->push_back(t == TipoJson::Texto ? elemento : std::string());
        }
      } else {
        ok = false;
      }
    }
  }
  return ok;
}

}  // namespace orvalis::fuzz
