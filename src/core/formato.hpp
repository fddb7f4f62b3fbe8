// Go-style text forms used by the agent's messages: %q quoting and the compact
// duration form. %v of an error comes from fmt::formatter<Erro>; booleans
// already print as true/false through fmt.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace orvalis::core {

// The text between double quotes, escaped as Go's strconv.Quote does:
// printable characters kept, \a \b \f \n \r \t \v \\ \" as such, other
// control bytes as \xNN, other unprintable characters as \uNNNN or
// \UNNNNNNNN, and each byte of invalid UTF-8 as \xNN.
std::string aspas(std::string_view texto);

// The text with each control byte (below 0x20, and 0x7F) written as "\xhh"
// in lower-case hexadecimal and every other byte, UTF-8 included, kept: what
// goes into a log, so that no text can end a line or forge the next one.
std::string escaparControles(std::string_view texto);
// The same, appended to `saida`.
void anexarEscapandoControles(std::string& saida, std::string_view texto);
// For callers that build a line in place: the escaped text's size, and the
// escaped text written at `destino` (room for tamanhoEscapado bytes), returning
// its end.
std::size_t tamanhoEscapado(std::string_view texto);
char* copiarEscapando(std::string_view texto, char* destino);

// Whether the code point is printable in Go's sense: a letter, mark, number,
// punctuation, symbol or the ASCII space.
bool imprimivel(char32_t c);

// Go's Duration.String: "0s", "15ms", "1.5s", "2m0.004s", "1h0m0s", "1.5µs".
std::string duracao(std::chrono::nanoseconds d);

// Rounds to the nearest multiple of `passo`, halves away from zero.
std::chrono::nanoseconds arredondar(std::chrono::nanoseconds d, std::chrono::nanoseconds passo);

// The duration rounded to the millisecond, in the compact form.
inline std::string duracaoMs(std::chrono::nanoseconds d) {
  return duracao(arredondar(d, std::chrono::milliseconds(1)));
}

// Decodes one UTF-8 sequence at the start of `s`. Returns the code point and
// its length, or {U+FFFD, 1} for an invalid or truncated sequence (surrogates
// and overlong forms included), like Go's utf8.DecodeRuneInString. `s` must
// not be empty.
struct Runa {
  char32_t valor;
  std::size_t tamanho;
  bool valida;
};
Runa decodificarRuna(std::string_view s);

// Appends the UTF-8 form of a valid code point.
void anexarUtf8(std::string& saida, char32_t c);

}  // namespace orvalis::core
