// Pieces of HTTP/1.1 the listener and its connections share: header values,
// request targets, the answer as sent, dates and the error texts of the
// network calls.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/erro.hpp"
#include "http/http.hpp"

namespace orvalis::http::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Relogio = std::chrono::steady_clock;

char minuscula(char c);

std::string texto(beast::string_view s);

// Spaces and tabs off both ends.
std::string_view aparar(std::string_view s);

// Whether a comma-separated header value holds `token` (any letter case).
bool contemToken(std::string_view valor, std::string_view token);

// "operacao: reason", the reason in lower case as Go writes it.
core::Erro erroDeRede(const beast::error_code& ec, std::string_view operacao);

// A port number written in decimal, 0 to 65535.
std::optional<unsigned short> lerPorta(std::string_view porta);

// "127.0.0.1:5000", "[::1]:5000".
std::string textoPonta(const tcp::endpoint& p);

bool SoDigitos(std::string_view s);

// The path of a request target as sent, escapes kept: origin form
// ("/a%20b?q"), absolute form ("http://host/a?q") or "*"; nullopt when it is
// none of them.
std::optional<std::string_view> caminhoBrutoDoAlvo(std::string_view alvo);

bool nomeDeCabecalhoValido(std::string_view nome);

// IMF-fixdate; written by hand because strftime's names follow the locale.
// The text is the calling thread's, valid until its next call.
const std::string& dataHTTP();

// The handler's answer as sent, status line to body, into `saida` (emptied
// first): framing and connection headers are the server's. One buffer, so
// that a small answer goes out in one write and one TLS record.
void escreverResposta(Resposta& res, bool manter, bool http10, std::string& saida);

// Plain HTTP sent where a TLS handshake was expected.
bool pediuHTTPSemTLS(const beast::error_code& ec);

// Whether an accept error belongs to the listening socket itself (closed,
// not a listening socket): only those end the accept loop. Every other one is
// one connection's (platform::AceiteFalhouPelaConexao) or the system's
// passing state (out of descriptors) and is retried, or a peer could end the
// service with a burst of resets.
bool erroDoAceitador(const beast::error_code& ec);

// Logs what ended a coroutine by an exception; nothing for a null one.
void registrarExcecao(std::exception_ptr ep);

}  // namespace orvalis::http::internal
