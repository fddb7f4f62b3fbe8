// The JSON rules shared by the settings file, the request bodies and the
// update manifest, decoding straight into caller-owned members:
// - keys match member names without regard to letter case, an exact match
//   preferred; later duplicates win; unknown keys are skipped;
// - an absent member keeps its value; a value of the wrong type is an error;
// - null leaves a text or boolean unchanged and turns a list into "no list";
// - a top-level null changes nothing; another non-object top level is an error;
// - invalid UTF-8 inside strings becomes U+FFFD, byte by byte, and so does a
//   \u escape of a surrogate that is not half of a pair;
// - a UTF-8 byte order mark at the start is skipped;
// - objects and arrays nest at most 10000 levels, the top level included.
// Decoding leaves no copy of a string value behind: the text is scanned in
// place, each value is checked first and then written once, at its final
// size, straight into its member (a member's previous contents are wiped
// before they are replaced; a list is replaced only by an array that is
// well formed as a whole). A core::TextoSeguro member therefore holds the only
// decoded copy of a secret: nothing the decoder freed or left on its stack
// does, and an error message shows at most the one byte it refuses.
// And the writing side: texts escaped the way the agent's peers expect
// (<, >, & as \u003c, \u003e, \u0026).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/erro.hpp"
#include "core/memoria_segura.hpp"

namespace orvalis::core::json {

using ListaTexto = std::optional<std::vector<std::string>>;  // nullopt is JSON null

struct Membro {
  std::string_view chave;
  std::variant<std::string*, bool*, ListaTexto*, TextoSeguro*> destino;
};

enum class Modo {
  DocumentoInteiro,  // the whole text must be one value (whitespace around it allowed)
  PrimeiroValor,     // one value is read from the start; whatever follows is ignored
};

// Decodes `texto` into the members. On error the members may be partly
// filled; callers that must not keep a half-decoded record decode into a copy.
// A text that ends inside the value fails with TipoErro::FimInesperado.
// Syntax errors win over type errors; of type errors, the first is reported.
// Thread-safe: it keeps no state between calls.
Resultado<void> decodificar(std::string_view texto, std::span<const Membro> membros, Modo modo);

// Appends `s` as a JSON string literal: quotes, \" \\ \n \r \t, other control
// characters as \u00XX, <, > and & as \u003c \u003e \u0026, U+2028 and U+2029
// escaped, invalid UTF-8 as \ufffd.
void escreverTexto(std::string& saida, std::string_view s);

}  // namespace orvalis::core::json
