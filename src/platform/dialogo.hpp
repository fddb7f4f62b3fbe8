// Message boxes: a title, a text, an OK button and the information icon.
// Blocks until the user dismisses the box.
#pragma once

#include <string_view>

namespace orvalis::platform {

// The title of every box the agent shows.
inline constexpr std::string_view kTituloMensagens = "Assinador Orvalis";

void mostrarMensagem(std::string_view titulo, std::string_view texto);

}  // namespace orvalis::platform
