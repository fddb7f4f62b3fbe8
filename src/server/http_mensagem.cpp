/*
 * Turns the pieces of an HTTP/1.1 exchange into checked values and back: header tokens, request
 * targets and ports on the way in, the finished response on the way out. The functions keep no
 * state between calls. The response builder relies on the name check, the value cleaning, the
 * digit check and the date formatter here, so what a handler sets passes through them before it
 * becomes a message. Functions that return a string_view point into their argument, which must
 * outlive the result.
 */
#include "server/http_mensagem.hpp"

#include "logger/logger.hpp"

namespace orvalis::server::internal {

std::string texto(beast::string_view s) { return std::string(s.data(), s.size()); }

char minuscula(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view aparar(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value holds `token` (any letter case).
bool contemToken(std::string_view valor, std::string_view token) {
  while (!valor.empty()) {
    // For "keep-alive, Upgrade" the pieces are "keep-alive" and, once trimmed, "Upgrade". Whole
    // pieces are compared, so "close" is not found in "closed".
    const auto virgula = valor.find(',');
    if (mesmoNome(aparar(valor.substr(0, virgula)), token)) return true;
    if (virgula == std::string_view::npos) break;
    valor.remove_prefix(virgula + 1);
  }
  return false;
}

core::Erro erroDeRede(const beast::error_code& ec, std::string_view operacao) {
  std::string motivo = ec.message();
  // Only an ordinary capitalised word is lowered: "Connection refused" becomes "connection
  // refused", but "EOF" keeps its capitals because its second letter is one too.
  if (motivo.size() > 1 && motivo[0] >= 'A' && motivo[0] <= 'Z' &&
      !(motivo[1] >= 'A' && motivo[1] <= 'Z')) {
    motivo[0] = minuscula(motivo[0]);
  }
  return core::Erro(fmt::format("{}: {}", operacao, motivo), core::TipoErro::Geral, ec.value());
}

std::optional<unsigned short> lerPorta(std::string_view porta) {
  unsigned valor = 0;
  const auto fim = porta.data() + porta.size();
  const auto [p, ec] = std::from_chars(porta.data(), fim, valor);
  // The whole text must be consumed, so "80a" fails, as do "", "-1" and "70000". Leading zeros are
  // accepted: "0080" is 80.
  if (porta.empty() || ec != std::errc() || p != fim || valor > 65535) return std::nullopt;
  return static_cast<unsigned short>(valor);
}

// "127.0.0.1:5000", "[::1]:5000".
std::string textoPonta(const tcp::endpoint& p) {
  return p.address().is_v6() ? fmt::format("[{}]:{}", p.address().to_string(), p.port())
                             : fmt::format("{}:{}", p.address().to_string(), p.port());
}

bool soDigitos(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The path of a request target as sent, escapes kept: origin form
// ("/a%20b?q"), absolute form ("http://host/a?q") or "*"; nullopt when it is
// none of them.
std::optional<std::string_view> caminhoBrutoDoAlvo(std::string_view alvo) {
  if (alvo == "*") return alvo;
  std::string_view caminho;
  if (!alvo.empty() && alvo.front() == '/') {
    caminho = alvo;
  } else {
    const auto separador = alvo.find("://");
    // Without a scheme before "://" this is not the absolute form, so "host:443" and "://host" are
    // both refused.
    if (separador == std::string_view::npos || separador == 0) return std::nullopt;
    for (char c : alvo.substr(0, separador)) {
      const bool valido = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      if (!valido) return std::nullopt;
    }
    const auto resto = alvo.substr(separador + 3);
    const auto inicio = resto.find_first_of("/?");
    if (inicio != std::string_view::npos) caminho = resto.substr(inicio);
  }
  caminho = caminho.substr(0, caminho.find('?'));
  if (caminho.empty()) return std::string_view("/");
  return caminho;
}

// Accepts letters, digits and the listed symbols. An empty name, or one with a space or colon,
// fails, since it would break the header line.
bool nomeDeCabecalhoValido(std::string_view nome) {
  static constexpr std::string_view kSimbolos = "!#$%&'*+-.^_`|~";
  return !nome.empty() && std::all_of(nome.begin(), nome.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSimbolos.find(c) != std::string_view::npos;
  });
}

// Line breaks in a value would let it inject headers of its own.
std::string valorDeCabecalhoSeguro(std::string_view valor) {
  std::string v(valor);
  // Each offending character becomes one space, so the value keeps its length and the rest of its
  // text.
  std::replace_if(
      v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
  return v;
}

// IMF-fixdate; written by hand because strftime's names follow the locale.
std::string dataHTTP() {
  static constexpr const char* kDias[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMeses[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // UTC from the calendar types: no gmtime_r, which Windows lacks.
  using namespace std::chrono;
  const auto agora = floor<seconds>(system_clock::now());
  // Subtracting midnight of the same day leaves the time of day, which hh_mm_ss splits into hours,
  // minutes and seconds.
  const auto dia = floor<days>(agora);
  const year_month_day data(dia);
  const hh_mm_ss hora(agora - dia);
  // weekday counts from 0 at Sunday, matching kDias; months count from 1, hence the - 1 in the
  // kMeses index.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDias[weekday(dia).c_encoding()],
                     static_cast<unsigned>(data.day()),
                     kMeses[static_cast<unsigned>(data.month()) - 1], static_cast<int>(data.year()),
                     hora.hours().count(), hora.minutes().count(), hora.seconds().count());
}

// Copies the handler's headers, drops the ones that describe framing, then writes length and
// connection from the real body and the `manter` decision. The body is moved out of `res`, so call
// this once per response and read the body's size before it.
http::response<http::string_body> montarResposta(Resposta& res, bool manter, bool http10) {
  // Beast throws for a status above 999, so a value without exactly three digits is sent as 500.
  const unsigned status = (res.status < 100 || res.status > 999) ? 500 : res.status;
  http::response<http::string_body> r;
  r.version(11);
  r.result(status);
  // Beast has no reason phrase for a code it does not know, so one is made up: 299 gives "status
  // code 299".
  if (http::int_to_status(status) == http::status::unknown) {
    r.reason(fmt::format("status code {}", status));
  }
  bool temData = false;
  std::string_view tamanhoDeclarado;
  for (const auto& [nome, valor] : res.cabecalhos) {
    // A bad name drops the whole header, whereas a bad value is only cleaned.
    if (!nomeDeCabecalhoValido(nome)) continue;
    // Framing and connection headers are the server's to write.
    if (mesmoNome(nome, "Content-Length")) {
      // Remembered only for a HEAD answer whose handler gave a length but no body; in other cases
      // it is ignored.
      tamanhoDeclarado = valor;
      continue;
    }
    if (mesmoNome(nome, "Transfer-Encoding") || mesmoNome(nome, "Connection")) continue;
    if (mesmoNome(nome, "Date")) temData = true;
    // insert, unlike set, keeps repeated names, which headers such as Set-Cookie need.
    r.insert(nome, valorDeCabecalhoSeguro(valor));
  }
  if (!temData) r.set(http::field::date, dataHTTP());
  // HTTP gives these statuses no body. Anything the handler left in `corpo` is not sent, since a
  // client would read it as the start of the next response.
  const bool corpoProibido = status < 200 || status == 204 || status == 304;
  if (corpoProibido) {
    // No body and no length for these statuses.
  } else if (res.semCorpo) {
    // A HEAD answer states the length a GET would have: the unsent body's size if there is one,
    // else the handler's own figure if it is all digits, else none.
    if (!res.corpo.empty()) {
      r.set(http::field::content_length, std::to_string(res.corpo.size()));
    } else if (soDigitos(tamanhoDeclarado)) {
      r.set(http::field::content_length, std::string(tamanhoDeclarado));
    }
  } else {
    r.set(http::field::content_length, std::to_string(res.corpo.size()));
    r.body() = std::move(res.corpo);
  }
  if (!manter) {
    r.set(http::field::connection, "close");
  } else if (http10) {
    // HTTP/1.0 closes after each response unless told otherwise, while 1.1 stays open by default
    // and needs no header.
    r.set(http::field::connection, "keep-alive");
  }
  return r;
}

bool pediuHTTPSemTLS(const beast::error_code& ec) {
  // The category is checked first because the reason code can be extracted only from a value that
  // OpenSSL packed.
  return ec.category() == asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_HTTP_REQUEST;
}

bool erroDoAceitador(const beast::error_code& ec) {
  // A code missing from this list counts as temporary, and the accept loop goes on.
  return ec == asio::error::bad_descriptor || ec == asio::error::not_socket ||
         ec == asio::error::operation_aborted || ec == asio::error::invalid_argument ||
         ec == asio::error::operation_not_supported;
}

void registrarExcecao(std::exception_ptr ep) {
  if (!ep) return;
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    logger::Error("http: conexão encerrada por exceção: {}", e.what());
  } catch (...) {
    logger::Error("http: conexão encerrada por exceção desconhecida");
  }
}

}  // namespace orvalis::server::internal
