#include "core/json.hpp"

#include <nlohmann/json.hpp>

#include "core/formato.hpp"

namespace orvalis::core::json {

namespace {

using njson = nlohmann::json;

bool utf8Valido(std::string_view s) {
  while (!s.empty()) {
    const Runa r = decodificarRuna(s);
    if (!r.valida) return false;
    s.remove_prefix(r.tamanho);
  }
  return true;
}

std::string trocarInvalidos(std::string_view s) {
  std::string saida;
  saida.reserve(s.size() + 16);
  while (!s.empty()) {
    const Runa r = decodificarRuna(s);
    if (r.valida) {
      saida.append(s.substr(0, r.tamanho));
    } else {
      saida += "\xEF\xBF\xBD";
    }
    s.remove_prefix(r.tamanho);
  }
  return saida;
}

// Go's case-insensitive comparison of a key with an ASCII member name, where
// the Kelvin sign folds to k and the long s to s.
bool igualSemCaixa(std::string_view chave, std::string_view nome) {
  std::size_t i = 0;
  for (char n : nome) {
    if (i >= chave.size()) return false;
    const auto c = static_cast<unsigned char>(chave[i]);
    const char minusculo = static_cast<char>(n >= 'A' && n <= 'Z' ? n - 'A' + 'a' : n);
    if (c < 0x80) {
      const char cm = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      if (cm != minusculo) return false;
      ++i;
      continue;
    }
    const std::string_view resto = chave.substr(i);
    if (minusculo == 'k' && resto.starts_with("\xE2\x84\xAA")) {
      i += 3;
    } else if (minusculo == 's' && resto.starts_with("\xC5\xBF")) {
      i += 2;
    } else {
      return false;
    }
  }
  return i == chave.size();
}

const char* nomeTipo(const Membro& m) {
  if (std::holds_alternative<std::string*>(m.destino)) return "string";
  if (std::holds_alternative<bool*>(m.destino)) return "bool";
  return "[]string";
}

// Streams the parser's events into the members without building a tree.
class Decodificador : public nlohmann::json_sax<njson> {
 public:
  Decodificador(std::span<const Membro> membros, std::string_view texto)
      : membros_(membros), texto_(texto) {}

  std::optional<Erro> erroSintaxe;
  std::optional<Erro> erroTipo;

  bool null() override {
    if (profundidade_ == 1 && atual_ != nullptr) {
      if (auto* l = std::get_if<ListaTexto*>(&atual_->destino)) (*l)->reset();
      atual_ = nullptr;
    } else if (profundidade_ == 2 && lista_ != nullptr) {
      lista_->emplace_back();
    }
    return true;
  }
  bool boolean(bool v) override {
    if (profundidade_ == 1 && atual_ != nullptr) {
      if (auto* b = std::get_if<bool*>(&atual_->destino)) {
        **b = v;
      } else {
        tipoErrado("bool", atual_);
      }
      atual_ = nullptr;
    } else if (profundidade_ == 2 && lista_ != nullptr) {
      elementoErrado("bool");
    } else if (profundidade_ == 0) {
      topoErrado("bool");
    }
    return true;
  }
  bool number_integer(number_integer_t) override { return numero(); }
  bool number_unsigned(number_unsigned_t) override { return numero(); }
  bool number_float(number_float_t, const string_t&) override { return numero(); }
  bool string(string_t& v) override {
    if (profundidade_ == 1 && atual_ != nullptr) {
      if (auto* s = std::get_if<std::string*>(&atual_->destino)) {
        **s = std::move(v);
      } else {
        tipoErrado("string", atual_);
      }
      atual_ = nullptr;
    } else if (profundidade_ == 2 && lista_ != nullptr) {
      lista_->push_back(std::move(v));
    } else if (profundidade_ == 0) {
      topoErrado("string");
    }
    return true;
  }
  bool binary(binary_t&) override { return true; }

  bool start_object(std::size_t) override {
    if (profundidade_ == 0) {
      profundidade_ = 1;
      return true;
    }
    abrirComposto("object");
    return true;
  }
  bool key(string_t& k) override {
    if (profundidade_ == 1) atual_ = procurar(k);
    return true;
  }
  bool end_object() override {
    --profundidade_;
    if (profundidade_ == 1) atual_ = nullptr;
    return true;
  }
  bool start_array(std::size_t) override {
    if (profundidade_ == 0) {
      topoErrado("array");
      ++profundidade_;
      return true;
    }
    if (profundidade_ == 1 && atual_ != nullptr) {
      if (auto* l = std::get_if<ListaTexto*>(&atual_->destino)) {
        // An array replaces the list's contents, [] included.
        **l = std::vector<std::string>{};
        lista_ = &***l;
        atual_ = nullptr;
        ++profundidade_;
        return true;
      }
    }
    abrirComposto("array");
    return true;
  }
  bool end_array() override {
    --profundidade_;
    if (profundidade_ == 1) lista_ = nullptr, atual_ = nullptr;
    return true;
  }

  bool parse_error(std::size_t posicao, const std::string& ultimo,
                   const nlohmann::detail::exception&) override {
    // `posicao` counts the bytes read up to and including the offending one.
    if (posicao == 0 || posicao > texto_.size()) {
      erroSintaxe = Erro("unexpected EOF", TipoErro::FimInesperado);
      return false;
    }
    std::size_t onde = posicao - 1;
    // A whole string literal in the wrong place is reported at its opening quote.
    if (texto_[onde] == '"' && ultimo.size() >= 2 && ultimo.front() == '"' &&
        ultimo.back() == '"' && ultimo.size() <= posicao) {
      onde = posicao - ultimo.size();
    }
    const auto c = static_cast<unsigned char>(texto_[onde]);
    const std::string mostrado = (c >= 0x20 && c < 0x7F) ? fmt::format("'{}'", static_cast<char>(c))
                                                         : fmt::format("'\\x{:02x}'", c);
    erroSintaxe = Erro(fmt::format("invalid character {} at offset {}", mostrado, onde));
    return false;
  }

 private:
  bool numero() {
    if (profundidade_ == 1 && atual_ != nullptr) {
      tipoErrado("number", atual_);
      atual_ = nullptr;
    } else if (profundidade_ == 2 && lista_ != nullptr) {
      elementoErrado("number");
    } else if (profundidade_ == 0) {
      topoErrado("number");
    }
    return true;
  }

  // An object or array in a place that wants a scalar (or nowhere): skipped.
  void abrirComposto(const char* tipo) {
    if (profundidade_ == 1 && atual_ != nullptr) {
      tipoErrado(tipo, atual_);
    } else if (profundidade_ == 2 && lista_ != nullptr) {
      elementoErrado(tipo);
    }
    atual_ = nullptr;
    ++profundidade_;
  }

  const Membro* procurar(std::string_view k) const {
    for (const Membro& m : membros_) {
      if (m.chave == k) return &m;
    }
    for (const Membro& m : membros_) {
      if (igualSemCaixa(k, m.chave)) return &m;
    }
    return nullptr;
  }

  void tipoErrado(const char* tipoJson, const Membro* m) {
    if (erroTipo) return;
    erroTipo = Erro(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", tipoJson,
                                m->chave, nomeTipo(*m)));
  }
  void elementoErrado(const char* tipoJson) {
    if (erroTipo) return;
    lista_->emplace_back();
    erroTipo =
        Erro(fmt::format("json: cannot unmarshal {} into a list element of type string", tipoJson));
  }
  void topoErrado(const char* tipoJson) {
    if (erroTipo) return;
    erroTipo = Erro(fmt::format("json: cannot unmarshal {} into an object", tipoJson));
  }

  std::span<const Membro> membros_;
  std::string_view texto_;
  int profundidade_ = 0;                       // 1 inside the top-level object
  const Membro* atual_ = nullptr;              // member named by the last key, awaiting its value
  std::vector<std::string>* lista_ = nullptr;  // list being filled, at depth 2
};

bool soEspacos(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

Resultado<void> decodificar(std::string_view texto, std::span<const Membro> membros, Modo modo) {
  if (soEspacos(texto)) {
    return std::unexpected(
        Erro(modo == Modo::PrimeiroValor ? "EOF" : "unexpected end of JSON input",
             TipoErro::FimInesperado));
  }
  std::string copia;
  if (!utf8Valido(texto)) {
    copia = trocarInvalidos(texto);
    texto = copia;
  }
  Decodificador d(membros, texto);
  const bool estrito = modo == Modo::DocumentoInteiro;
  bool ok = false;
  try {
    ok = njson::sax_parse(texto.begin(), texto.end(), &d, njson::input_format_t::json, estrito);
  } catch (const std::exception& e) {
    return falha("json: {}", e.what());
  }
  if (!ok) {
    if (d.erroSintaxe) {
      if (modo == Modo::DocumentoInteiro && d.erroSintaxe->tipo() == TipoErro::FimInesperado) {
        return std::unexpected(Erro("unexpected end of JSON input", TipoErro::FimInesperado));
      }
      return std::unexpected(*d.erroSintaxe);
    }
    return falha("json: invalid input");
  }
  if (d.erroTipo) return std::unexpected(*d.erroTipo);
  return {};
}

void escreverTexto(std::string& s, std::string_view t) {
  static constexpr char kHex[] = "0123456789abcdef";
  s.push_back('"');
  std::size_t inicio = 0;  // start of the run of bytes copied unchanged
  std::size_t i = 0;
  auto copiarAte = [&](std::size_t fim) { s.append(t.substr(inicio, fim - inicio)); };
  while (i < t.size()) {
    const auto b = static_cast<unsigned char>(t[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      copiarAte(i);
      switch (b) {
        case '"':
          s += "\\\"";
          break;
        case '\\':
          s += "\\\\";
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
        default:
          s += "\\u00";
          s.push_back(kHex[b >> 4]);
          s.push_back(kHex[b & 0xF]);
      }
      inicio = ++i;
      continue;
    }
    const Runa r = decodificarRuna(t.substr(i));
    if (!r.valida) {
      copiarAte(i);
      s += "\\ufffd";
      inicio = ++i;
      continue;
    }
    if (r.valor == 0x2028 || r.valor == 0x2029) {
      copiarAte(i);
      s += r.valor == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.tamanho;
      inicio = i;
      continue;
    }
    i += r.tamanho;
  }
  copiarAte(i);
  s.push_back('"');
}

}  // namespace orvalis::core::json
