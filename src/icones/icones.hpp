// The agent's icons, embedded in the program at build time from the drawings
// in assets/icones.
//
// Each function returns the bytes of one ICO file holding eight images:
// 256 px stored as PNG, then 128, 96, 64, 48, 32, 24 and 16 px as 32-bit
// bitmaps with straight alpha. The bytes are static, live as long as the
// program and may be read from any thread.
#pragma once

#include <string_view>

namespace orvalis::icones {

// The notification-area icon: a white pen nib with a green signature stroke.
std::string_view Bandeja();

// Menu pictograms, black on a transparent field.
std::string_view Status();
std::string_view Certificados();
std::string_view Configuracoes();
std::string_view Logs();
std::string_view Atualizacao();
std::string_view Ajuda();
std::string_view Sobre();
std::string_view SiteDesenvolvedor();
std::string_view ComoUsar();
std::string_view Sair();

}  // namespace orvalis::icones
