// Matching a whole text against a POSIX extended regular expression on every
// system: GoogleTest's MatchesRegex has that syntax only where the C library
// has regcomp, and a reduced one of its own on Windows (no brackets, no
// counts).
#pragma once

#include <gmock/gmock.h>

#include <regex>
#include <string>

namespace orvalis::teste {

MATCHER_P(CasaRegex, padrao,
          std::string(negation ? "doesn't match" : "matches") + " regular expression \"" +
              std::string(padrao) + "\"") {
  return std::regex_match(std::string(arg), std::regex(padrao, std::regex::extended));
}

}  // namespace orvalis::teste
