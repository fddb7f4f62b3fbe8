// Opening an address in the default browser and a folder in the file manager.
// Neither waits for the program it starts nor learns whether the page or the
// folder opened: the result says only whether the program was started.
//
// Windows: "rundll32 url.dll,FileProtocolHandler <url>" and
// "explorer.exe <pasta>" through CreateProcessW, the system folders' own
// copies. Linux: "xdg-open <arg>", found on PATH by the rule of
// programa_no_path_linux.hpp (never where another user could have put it),
// the argument passed as it is (no shell), the child reaped when it ends.
#pragma once

#include <string>

#include "core/erro.hpp"

namespace orvalis::platform::winui {

core::Resultado<void> abrirURL(const std::string& url);
core::Resultado<void> abrirPasta(const std::string& pasta);

}  // namespace orvalis::platform::winui
