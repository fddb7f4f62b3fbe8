// Linux: what the agent and its window process say to each other. The window
// process is the agent's executable started with kModo and the window's
// settings as arguments; the two then talk over a socket pair (the window's
// standard input and output), one line per message. To the window:
// "icone <n>" followed by n bytes (once, first), "navegar <url>", "frente",
// and the end of the stream to close. From the window: "pronta" once it is
// shown, or "sem-visao" when none can be made; the stream ends when the
// window has closed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvalis::platform::configwindow::internal {

// argv[1] of the window process; the title, width, height and data folder follow.
inline constexpr std::string_view kModo = "--orvalis-janela-navegador";

inline constexpr std::string_view kNavegar = "navegar ";  // followed by the address
inline constexpr std::string_view kFrente = "frente";
inline constexpr std::string_view kPronta = "pronta";
inline constexpr std::string_view kSemVisao = "sem-visao";

// The largest icon the window takes.
inline constexpr std::size_t kIconeMaximo = 4u << 20;

// All of `dados` on socket `fd`; false when the other end is gone. Never
// raises SIGPIPE.
bool escreverTudo(int fd, std::string_view dados);

// `linha` and its line break, in one message.
bool escreverLinha(int fd, std::string_view linha);

// Exactly `n` bytes; false when the stream ends or fails first.
bool lerTudo(int fd, char* destino, std::size_t n);

// One line from `fd`, without its break, read a byte at a time so nothing
// after it is taken; nullopt at the stream's end or past `maximo` bytes.
std::optional<std::string> lerLinha(int fd, std::size_t maximo = 64);

// The icon's message: its "icone <n>" line and its bytes.
std::string mensagemIcone(std::string_view icone);

// The icon from its message; nullopt when the message is malformed, names
// more than kIconeMaximo bytes or is cut short.
std::optional<std::string> lerIcone(int fd);

}  // namespace orvalis::platform::configwindow::internal
