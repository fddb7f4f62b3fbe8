// Message boxes: a title, a text, an OK button and the information icon.
// Blocks until the user dismisses the box.
#pragma once

#include <string_view>

namespace orvalis::platform::winui {

// The title of every box the agent shows.
inline constexpr std::string_view kTituloMensagens = "Assinador Orvalis";

// Shows the box; without a display, writes the title and the text to
// standard error and returns at once. Any thread.
void mostrarMensagem(std::string_view titulo, std::string_view texto);

// Marks the calling thread as the one that will run the desktop's loop (on
// Linux also GTK's thread). Called once, first thing, on the main thread.
void RegistrarLinhaPrincipal();

}  // namespace orvalis::platform::winui
