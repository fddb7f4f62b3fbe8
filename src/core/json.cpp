#include "core/json.hpp"

#include <array>
#include <bitset>
#include <cstring>

#include "core/formato.hpp"

namespace orvalis::core::json {

namespace {

constexpr std::size_t kProfundidadeMaxima = 10000;

// Bytes a string literal holds unchanged: ASCII from space up, but " and \.
constexpr std::array<bool, 256> kSimples = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

constexpr std::string_view kSubstituto = "\xEF\xBF\xBD";  // U+FFFD

int valorHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at t[j], or -1 when they are not all there.
long hex4(std::string_view t, std::size_t j) {
  if (j > t.size() || t.size() - j < 4) return -1;
  long v = 0;
  for (std::size_t k = j; k < j + 4; ++k) {
    const int d = valorHex(t[k]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

// The code point of the \u escape at t[j] (its four digits already checked),
// taking the next escape along when the two form a surrogate pair; a lone
// surrogate is U+FFFD. Advances j past what it used.
char32_t escapeU(std::string_view t, std::size_t& j) {
  const auto c = static_cast<char32_t>(hex4(t, j + 2));
  j += 6;
  if (c < 0xD800 || c >= 0xE000) return c;
  if (c < 0xDC00 && j + 1 < t.size() && t[j] == '\\' && t[j + 1] == 'u') {
    const long baixo = hex4(t, j + 2);
    if (baixo >= 0xDC00 && baixo < 0xE000) {
      j += 6;
      return 0x10000 + ((c - 0xD800) << 10) + static_cast<char32_t>(baixo - 0xDC00);
    }
  }
  return 0xFFFD;
}

std::size_t tamanhoUtf8(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

char* escreverUtf8(char* p, char32_t c) {
  if (c < 0x80) {
    *p++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *p++ = static_cast<char>(0xC0 | (c >> 6));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (c >> 12));
    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (c >> 18));
    *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return p;
}

// A string literal already checked: where its contents lie in the text and
// the size of their decoded form.
struct Literal {
  std::size_t inicio;   // first byte after the opening quote
  std::size_t fim;      // the closing quote
  std::size_t tamanho;  // bytes once decoded
  bool semMudanca;      // decoded form equals the raw bytes
};

// Writes the decoded form of a checked literal: exactly l.tamanho bytes.
void decodificarLiteral(std::string_view t, const Literal& l, char* saida) {
  const char* p = t.data();
  if (l.semMudanca) {
    std::memcpy(saida, p + l.inicio, l.tamanho);
    return;
  }
  std::size_t j = l.inicio;
  while (j < l.fim) {
    std::size_t k = j;
    while (kSimples[static_cast<unsigned char>(p[k])]) ++k;  // stops at the closing quote
    std::memcpy(saida, p + j, k - j);
    saida += k - j;
    j = k;
    if (j == l.fim) break;
    if (p[j] == '\\') {
      char c;
      switch (p[j + 1]) {
        case 'b':
          c = '\b';
          break;
        case 'f':
          c = '\f';
          break;
        case 'n':
          c = '\n';
          break;
        case 'r':
          c = '\r';
          break;
        case 't':
          c = '\t';
          break;
        case 'u':
          saida = escreverUtf8(saida, escapeU(t, j));
          continue;
        default:  // " \ /
          c = p[j + 1];
      }
      *saida++ = c;
      j += 2;
      continue;
    }
    const Runa r = decodificarRuna(t.substr(j, l.fim - j));
    const std::string_view bytes = r.valida ? t.substr(j, r.tamanho) : kSubstituto;
    std::memcpy(saida, bytes.data(), bytes.size());
    saida += bytes.size();
    j += r.tamanho;
  }
}

// Gives a text member its new value in one allocation at most; what it held
// before is wiped first, as it may be an earlier duplicate of the same secret.
template <typename S>
void atribuir(S& destino, std::string_view t, const Literal& l) {
  limpar(destino);
  destino.resize_and_overwrite(l.tamanho, [&](char* p, std::size_t) {
    decodificarLiteral(t, l, p);
    return l.tamanho;
  });
}

void limparLista(ListaTexto& l) {
  if (!l) return;
  for (std::string& s : *l) limpar(s);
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
  if (std::holds_alternative<bool*>(m.destino)) return "bool";
  if (std::holds_alternative<ListaTexto*>(m.destino)) return "[]string";
  return "string";
}

enum class Tipo { Texto, Logico, Nulo, Numero, Lista, Objeto, Invalido };

Tipo tipoEm(char c) {
  switch (c) {
    case '"':
      return Tipo::Texto;
    case 't':
    case 'f':
      return Tipo::Logico;
    case 'n':
      return Tipo::Nulo;
    case '[':
      return Tipo::Lista;
    case '{':
      return Tipo::Objeto;
    default:
      return c == '-' || (c >= '0' && c <= '9') ? Tipo::Numero : Tipo::Invalido;
  }
}

const char* nomeJson(Tipo t) {
  switch (t) {
    case Tipo::Texto:
      return "string";
    case Tipo::Logico:
      return "bool";
    case Tipo::Numero:
      return "number";
    case Tipo::Lista:
      return "array";
    default:
      return "object";
  }
}

// A strict reader over the caller's text. Each value is checked as it is met;
// a string bound for a member is checked whole before a byte of it is written.
// Its methods return false on a syntax error, kept in `erro`.
class Leitor {
 public:
  Leitor(std::string_view texto, std::size_t inicio, std::span<const Membro> membros)
      : t_(texto), i_(inicio), membros_(membros) {}
  ~Leitor() { limpar(chave_); }
  Leitor(const Leitor&) = delete;
  Leitor& operator=(const Leitor&) = delete;

  std::optional<Erro> erro;
  std::optional<Erro> erroTipo;

  // One value from the current position and, for a whole document, nothing but
  // whitespace after it.
  bool documento(Modo modo) {
    espacos();
    if (fimDoTexto()) return fim();
    const Tipo tipo = tipoEm(t_[i_]);
    if (tipo == Tipo::Objeto) {
      if (!objeto()) return false;
    } else if (tipo == Tipo::Nulo) {
      if (!literal("null")) return false;
    } else if (tipo == Tipo::Invalido) {
      return invalido(i_);
    } else {
      erroTipo = Erro(fmt::format("json: cannot unmarshal {} into an object", nomeJson(tipo)));
      if (!pularValor(0)) return false;
    }
    if (modo == Modo::DocumentoInteiro) {
      espacos();
      if (!fimDoTexto()) return invalido(i_);
    }
    return true;
  }

 private:
  bool fimDoTexto() const { return i_ == t_.size(); }

  void espacos() {
    while (i_ < t_.size() &&
           (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) {
      ++i_;
    }
  }

  bool fim() {
    erro = Erro("unexpected EOF", TipoErro::FimInesperado);
    return false;
  }

  bool invalido(std::size_t onde) {
    if (onde >= t_.size()) return fim();
    const auto c = static_cast<unsigned char>(t_[onde]);
    const std::string mostrado = (c >= 0x20 && c < 0x7F) ? fmt::format("'{}'", static_cast<char>(c))
                                                         : fmt::format("'\\x{:02x}'", c);
    erro = Erro(fmt::format("invalid character {} at offset {}", mostrado, onde));
    return false;
  }

  // Inside a text the byte is not shown: the text may be a password.
  bool invalidoEmTexto(std::size_t onde) {
    erro = Erro(fmt::format("invalid character in string literal at offset {}", onde));
    return false;
  }

  bool esperar(char c) {
    if (fimDoTexto()) return fim();
    if (t_[i_] != c) return invalido(i_);
    ++i_;
    return true;
  }

  bool literal(std::string_view palavra) {
    for (std::size_t k = 0; k < palavra.size(); ++k) {
      if (i_ + k == t_.size()) return fim();
      if (t_[i_ + k] != palavra[k]) return invalido(i_ + k);
    }
    i_ += palavra.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool numero() {
    std::size_t j = i_;
    auto digito = [&](std::size_t k) { return k < t_.size() && t_[k] >= '0' && t_[k] <= '9'; };
    auto digitos = [&]() {
      if (j == t_.size()) return fim();
      if (!digito(j)) return invalido(j);
      while (digito(j)) ++j;
      return true;
    };
    if (t_[j] == '-') ++j;
    if (j < t_.size() && t_[j] == '0') {
      ++j;
    } else if (!digitos()) {
      return false;
    }
    if (j < t_.size() && t_[j] == '.') {
      ++j;
      if (!digitos()) return false;
    }
    if (j < t_.size() && (t_[j] == 'e' || t_[j] == 'E')) {
      ++j;
      if (j < t_.size() && (t_[j] == '+' || t_[j] == '-')) ++j;
      if (!digitos()) return false;
    }
    i_ = j;
    return true;
  }

  // Checks the string literal opening at i_, measures its decoded form and
  // moves past it; nothing is copied.
  bool texto(Literal& l) {
    const char* p = t_.data();
    std::size_t j = i_ + 1;
    std::size_t n = 0;
    bool semMudanca = true;
    for (;;) {
      std::size_t k = j;
      while (k < t_.size() && kSimples[static_cast<unsigned char>(p[k])]) ++k;
      n += k - j;
      j = k;
      if (j == t_.size()) return fim();
      const auto c = static_cast<unsigned char>(p[j]);
      if (c == '"') break;
      semMudanca = false;
      if (c == '\\') {
        if (j + 1 == t_.size()) return fim();
        switch (p[j + 1]) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            n += 1;
            j += 2;
            continue;
          case 'u':
            for (k = j + 2; k < j + 6; ++k) {
              if (k == t_.size()) return fim();
              if (valorHex(p[k]) < 0) return invalidoEmTexto(k);
            }
            n += tamanhoUtf8(escapeU(t_, j));
            continue;
          default:
            return invalidoEmTexto(j + 1);
        }
      }
      if (c < 0x20) return invalidoEmTexto(j);
      const Runa r = decodificarRuna(t_.substr(j));
      n += r.valida ? r.tamanho : kSubstituto.size();
      j += r.tamanho;
    }
    l = Literal{i_ + 1, j, n, semMudanca};
    i_ = j + 1;
    return true;
  }

  // A key as member names are matched against: the raw bytes when decoding
  // would not change them, otherwise its decoded form in a wiped scratch.
  std::string_view chave(const Literal& l) {
    if (l.semMudanca) return t_.substr(l.inicio, l.tamanho);
    atribuir(chave_, t_, l);
    return chave_;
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

  // The top-level object, at i_.
  bool objeto() {
    ++i_;
    espacos();
    if (!fimDoTexto() && t_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      if (fimDoTexto()) return fim();
      if (t_[i_] != '"') return invalido(i_);
      Literal l;
      if (!texto(l)) return false;
      const Membro* m = procurar(chave(l));
      espacos();
      if (!esperar(':')) return false;
      espacos();
      if (!valor(m)) return false;
      espacos();
      if (fimDoTexto()) return fim();
      if (t_[i_] == ',') {
        ++i_;
        espacos();
        continue;
      }
      if (t_[i_] == '}') {
        ++i_;
        return true;
      }
      return invalido(i_);
    }
  }

  // A member's value at i_; m is null for an unknown key.
  bool valor(const Membro* m) {
    if (fimDoTexto()) return fim();
    const Tipo tipo = tipoEm(t_[i_]);
    if (m == nullptr || tipo == Tipo::Invalido) return pularValor(1);
    switch (tipo) {
      case Tipo::Nulo:
        if (!literal("null")) return false;
        if (auto* l = std::get_if<ListaTexto*>(&m->destino)) {
          limparLista(**l);
          (*l)->reset();
        }
        return true;
      case Tipo::Texto:
        if (std::holds_alternative<std::string*>(m->destino) ||
            std::holds_alternative<TextoSeguro*>(m->destino)) {
          Literal l;
          if (!texto(l)) return false;
          if (auto* s = std::get_if<std::string*>(&m->destino)) {
            atribuir(**s, t_, l);
          } else {
            atribuir(*std::get<TextoSeguro*>(m->destino), t_, l);
          }
          return true;
        }
        break;
      case Tipo::Logico:
        if (auto* b = std::get_if<bool*>(&m->destino)) {
          const bool v = t_[i_] == 't';
          if (!literal(v ? "true" : "false")) return false;
          **b = v;
          return true;
        }
        break;
      case Tipo::Lista:
        if (auto* l = std::get_if<ListaTexto*>(&m->destino)) return lista(**l);
        break;
      default:
        break;
    }
    if (!erroTipo) {
      erroTipo = Erro(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}",
                                  nomeJson(tipo), m->chave, nomeTipo(*m)));
    }
    return pularValor(1);
  }

  // An array bound for a list member, at i_. It is checked and counted first,
  // so the new list is allocated once and holds nothing from a broken array.
  bool lista(ListaTexto& destino) {
    const std::size_t inicio = i_;
    std::size_t n = 0;
    if (!pularValor(1, &n)) return false;
    const std::size_t depois = i_;
    limparLista(destino);
    auto& v = destino.emplace();
    v.reserve(n);
    i_ = inicio + 1;
    for (std::size_t k = 0; k < n; ++k) {
      espacos();
      const Tipo tipo = tipoEm(t_[i_]);
      if (tipo == Tipo::Texto) {
        Literal l;
        texto(l);
        atribuir(v.emplace_back(), t_, l);
      } else if (tipo == Tipo::Nulo) {
        i_ += 4;
        v.emplace_back();
      } else {
        if (!erroTipo) {
          v.emplace_back();
          erroTipo = Erro(fmt::format(
              "json: cannot unmarshal {} into a list element of type string", nomeJson(tipo)));
        }
        pularValor(2);
      }
      espacos();
      ++i_;  // the , or ]
    }
    i_ = depois;
    return true;
  }

  // Checks and moves past the value at i_, whose container sits at depth
  // `base`. Iterative, so nesting costs a bit per level and no stack. Counts in
  // `elementos` the elements of the array at i_, when asked.
  bool pularValor(std::size_t base, std::size_t* elementos = nullptr) {
    std::size_t nivel = 0;  // containers opened here and not yet closed
    for (;;) {
      if (fimDoTexto()) return fim();
      if (nivel == 1 && elementos != nullptr) ++*elementos;
      const char c = t_[i_];
      bool completo = true;  // a whole value was read; false after opening a non-empty container
      switch (tipoEm(c)) {
        case Tipo::Objeto:
        case Tipo::Lista: {
          if (base + nivel + 1 > kProfundidadeMaxima) {
            erro = Erro(fmt::format("json: nesting deeper than {} levels at offset {}",
                                    kProfundidadeMaxima, i_));
            return false;
          }
          const bool obj = c == '{';
          emObjeto_[nivel++] = obj;
          ++i_;
          espacos();
          if (!fimDoTexto() && t_[i_] == (obj ? '}' : ']')) {
            ++i_;
            --nivel;
          } else {
            if (obj && !chaveDePulo()) return false;
            completo = false;
          }
          break;
        }
        case Tipo::Texto: {
          Literal l;
          if (!texto(l)) return false;
          break;
        }
        case Tipo::Logico:
          if (!literal(c == 't' ? "true" : "false")) return false;
          break;
        case Tipo::Nulo:
          if (!literal("null")) return false;
          break;
        case Tipo::Numero:
          if (!numero()) return false;
          break;
        case Tipo::Invalido:
          return invalido(i_);
      }
      // After a whole value: close what ends here, then on to the next element.
      while (completo) {
        if (nivel == 0) return true;
        espacos();
        if (fimDoTexto()) return fim();
        const bool obj = emObjeto_[nivel - 1];
        if (t_[i_] == ',') {
          ++i_;
          espacos();
          if (obj && !chaveDePulo()) return false;
          break;
        }
        if (t_[i_] != (obj ? '}' : ']')) return invalido(i_);
        ++i_;
        --nivel;
      }
    }
  }

  // `"key" :` inside an object being skipped, and the whitespace after it.
  bool chaveDePulo() {
    if (fimDoTexto()) return fim();
    if (t_[i_] != '"') return invalido(i_);
    Literal l;
    if (!texto(l)) return false;
    espacos();
    if (!esperar(':')) return false;
    espacos();
    return true;
  }

  std::string_view t_;
  std::size_t i_;
  std::span<const Membro> membros_;
  TextoSeguro chave_;                          // scratch for keys with escapes
  std::bitset<kProfundidadeMaxima> emObjeto_;  // per level being skipped: object or array
};

bool soEspacos(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

Resultado<void> decodificar(std::string_view texto, std::span<const Membro> membros, Modo modo) {
  const std::size_t inicio = texto.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  if (soEspacos(texto.substr(inicio))) {
    return std::unexpected(
        Erro(modo == Modo::PrimeiroValor ? "EOF" : "unexpected end of JSON input",
             TipoErro::FimInesperado));
  }
  Leitor leitor(texto, inicio, membros);
  if (!leitor.documento(modo)) {
    if (modo == Modo::DocumentoInteiro && leitor.erro->tipo() == TipoErro::FimInesperado) {
      return std::unexpected(Erro("unexpected end of JSON input", TipoErro::FimInesperado));
    }
    return std::unexpected(*leitor.erro);
  }
  if (leitor.erroTipo) return std::unexpected(*leitor.erroTipo);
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
