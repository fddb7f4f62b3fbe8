// Standard error as a terminal a person reads: where an agent started by hand
// says, once, where it serves. The log is the record; this is only a courtesy.
#pragma once

#include <string_view>

namespace orvalis::platform {

// True when standard error is a terminal (on Windows, a console).
bool ErroPadraoEhTerminal();

// Writes UTF-8 `texto` to standard error as it stands; never fails its caller.
void EscreverNoTerminal(std::string_view texto);

}  // namespace orvalis::platform
