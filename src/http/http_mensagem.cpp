#include "http/http_mensagem.hpp"

#include "logger/logger.hpp"

namespace orvalis::http::internal {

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
    const auto virgula = valor.find(',');
    if (MesmoNome(aparar(valor.substr(0, virgula)), token)) return true;
    if (virgula == std::string_view::npos) break;
    valor.remove_prefix(virgula + 1);
  }
  return false;
}

core::Erro erroDeRede(const beast::error_code& ec, std::string_view operacao) {
  std::string motivo = ec.message();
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
  if (porta.empty() || ec != std::errc() || p != fim || valor > 65535) return std::nullopt;
  return static_cast<unsigned short>(valor);
}

// "127.0.0.1:5000", "[::1]:5000".
std::string textoPonta(const tcp::endpoint& p) {
  return p.address().is_v6() ? fmt::format("[{}]:{}", p.address().to_string(), p.port())
                             : fmt::format("{}:{}", p.address().to_string(), p.port());
}

bool SoDigitos(std::string_view s) {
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

bool nomeDeCabecalhoValido(std::string_view nome) {
  static constexpr std::string_view kSimbolos = "!#$%&'*+-.^_`|~";
  return !nome.empty() && std::all_of(nome.begin(), nome.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSimbolos.find(c) != std::string_view::npos;
  });
}

namespace {

// Line breaks in a value would let it inject headers of its own.
void anexarValorSeguro(std::string& saida, std::string_view valor) {
  const std::size_t antes = saida.size();
  saida += valor;
  std::replace_if(
      saida.begin() + static_cast<std::ptrdiff_t>(antes), saida.end(),
      [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
}

void anexarCabecalho(std::string& saida, std::string_view nome, std::string_view valor) {
  saida += nome;
  saida += ": ";
  saida += valor;
  saida += "\r\n";
}

}  // namespace

// IMF-fixdate; written by hand because strftime's names follow the locale.
const std::string& dataHTTP() {
  static constexpr const char* kDias[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMeses[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // UTC from the calendar types: no gmtime_r, which Windows lacks.
  using namespace std::chrono;
  const auto agora = floor<seconds>(system_clock::now());
  // Every answer carries it: made once a second per thread.
  thread_local seconds::rep segundo = -1;
  thread_local std::string texto;
  if (agora.time_since_epoch().count() == segundo) return texto;
  const auto dia = floor<days>(agora);
  const year_month_day data(dia);
  const hh_mm_ss hora(agora - dia);
  texto =
      fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDias[weekday(dia).c_encoding()],
                  static_cast<unsigned>(data.day()),
                  kMeses[static_cast<unsigned>(data.month()) - 1], static_cast<int>(data.year()),
                  hora.hours().count(), hora.minutes().count(), hora.seconds().count());
  segundo = agora.time_since_epoch().count();
  return texto;
}

void escreverResposta(Resposta& res, bool manter, bool http10, std::string& saida) {
  const unsigned status = (res.status < 100 || res.status > 999) ? 500 : res.status;
  saida.clear();
  saida.reserve(256 + res.corpo.size());
  saida += "HTTP/1.1 ";
  saida += fmt::format_int(status).c_str();
  saida += ' ';
  const auto conhecido = bhttp::int_to_status(status);
  if (conhecido == bhttp::status::unknown) {
    saida += "status code ";
    saida += fmt::format_int(status).c_str();
  } else {
    saida += bhttp::obsolete_reason(conhecido);
  }
  saida += "\r\n";
  bool temData = false;
  std::string_view tamanhoDeclarado;
  for (const auto& [nome, valor] : res.cabecalhos) {
    if (!nomeDeCabecalhoValido(nome)) continue;
    // Framing and connection headers are the server's to write.
    if (MesmoNome(nome, "Content-Length")) {
      tamanhoDeclarado = valor;
      continue;
    }
    if (MesmoNome(nome, "Transfer-Encoding") || MesmoNome(nome, "Connection")) continue;
    if (MesmoNome(nome, "Date")) temData = true;
    saida += nome;
    saida += ": ";
    anexarValorSeguro(saida, valor);
    saida += "\r\n";
  }
  if (!temData) anexarCabecalho(saida, "Date", dataHTTP());
  const bool corpoProibido = status < 200 || status == 204 || status == 304;
  bool comCorpo = false;
  if (corpoProibido) {
    // No body and no length for these statuses.
  } else if (res.semCorpo) {
    if (!res.corpo.empty()) {
      anexarCabecalho(saida, "Content-Length", fmt::format_int(res.corpo.size()).c_str());
    } else if (SoDigitos(tamanhoDeclarado)) {
      anexarCabecalho(saida, "Content-Length", tamanhoDeclarado);
    }
  } else {
    anexarCabecalho(saida, "Content-Length", fmt::format_int(res.corpo.size()).c_str());
    comCorpo = true;
  }
  if (!manter) {
    anexarCabecalho(saida, "Connection", "close");
  } else if (http10) {
    anexarCabecalho(saida, "Connection", "keep-alive");
  }
  saida += "\r\n";
  if (comCorpo) saida += res.corpo;
}

bool pediuHTTPSemTLS(const beast::error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_HTTP_REQUEST;
}

bool erroDoAceitador(const beast::error_code& ec) {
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

}  // namespace orvalis::http::internal
