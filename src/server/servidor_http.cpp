#include "server/servidor_http.hpp"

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
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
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

#include "core/memoria_segura.hpp"
#include "logger/logger.hpp"
#include "platform/socket_escuta.hpp"

namespace orvalis::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Relogio = std::chrono::steady_clock;

namespace internal {

// What Encerrar needs from a connection, whatever its stream type. Both calls
// are thread-safe: they post to the connection's context.
class ConexaoBase {
 public:
  virtual ~ConexaoBase() = default;
  // Closes the connection if it is waiting for a request's first byte.
  virtual void fecharSeOcioso() = 0;
  virtual void fechar() = 0;
};

}  // namespace internal

namespace {

using internal::ConexaoBase;

// A body's share of the budget, given back when the request ends.
class Reserva {
 public:
  Reserva() = default;
  Reserva(std::shared_ptr<OrcamentoCorpos> o, std::size_t n) : orcamento_(std::move(o)), n_(n) {}
  Reserva(Reserva&& r) noexcept : orcamento_(std::move(r.orcamento_)), n_(std::exchange(r.n_, 0)) {}
  Reserva& operator=(Reserva&& r) noexcept {
    if (this != &r) {
      soltar();
      orcamento_ = std::move(r.orcamento_);
      n_ = std::exchange(r.n_, 0);
    }
    return *this;
  }
  ~Reserva() { soltar(); }

 private:
  void soltar() {
    if (orcamento_ && n_ > 0) orcamento_->devolver(n_);
    n_ = 0;
  }
  std::shared_ptr<OrcamentoCorpos> orcamento_;
  std::size_t n_ = 0;
};
using FluxoTCP = beast::tcp_stream;
using FluxoTLS = beast::ssl_stream<beast::tcp_stream>;

constexpr auto comTupla = asio::as_tuple(asio::use_awaitable);

// A body left unread is drained up to this size so the connection can be kept.
constexpr std::size_t kMaxDescarte = 256 * 1024;
// After a closing answer, how long the client may take to read it and go.
constexpr auto kEsperaFechamento = std::chrono::milliseconds(500);
constexpr std::size_t kPrimeiraLeitura = 4 * 1024;
constexpr std::size_t kLeituraCabecalho = 16 * 1024;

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
    if (mesmoNome(aparar(valor.substr(0, virgula)), token)) return true;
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

// Line breaks in a value would let it inject headers of its own.
std::string valorDeCabecalhoSeguro(std::string_view valor) {
  std::string v(valor);
  std::replace_if(
      v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
  return v;
}

// IMF-fixdate; written by hand because strftime's names follow the locale.
std::string dataHTTP() {
  static constexpr const char* kDias[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMeses[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t agora = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm t{};
  ::gmtime_r(&agora, &t);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDias[t.tm_wday], t.tm_mday,
                     kMeses[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

http::response<http::string_body> montarResposta(Resposta& res, bool manter, bool http10) {
  const unsigned status = (res.status < 100 || res.status > 999) ? 500 : res.status;
  http::response<http::string_body> r;
  r.version(11);
  r.result(status);
  if (http::int_to_status(status) == http::status::unknown) {
    r.reason(fmt::format("status code {}", status));
  }
  bool temData = false;
  std::string_view tamanhoDeclarado;
  for (const auto& [nome, valor] : res.cabecalhos) {
    if (!nomeDeCabecalhoValido(nome)) continue;
    // Framing and connection headers are the server's to write.
    if (mesmoNome(nome, "Content-Length")) {
      tamanhoDeclarado = valor;
      continue;
    }
    if (mesmoNome(nome, "Transfer-Encoding") || mesmoNome(nome, "Connection")) continue;
    if (mesmoNome(nome, "Date")) temData = true;
    r.insert(nome, valorDeCabecalhoSeguro(valor));
  }
  if (!temData) r.set(http::field::date, dataHTTP());
  const bool corpoProibido = status < 200 || status == 204 || status == 304;
  if (corpoProibido) {
    // No body and no length for these statuses.
  } else if (res.semCorpo) {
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
    r.set(http::field::connection, "keep-alive");
  }
  return r;
}

bool pediuHTTPSemTLS(const beast::error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_HTTP_REQUEST;
}

bool erroTemporarioDeAceite(const beast::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::interrupted || ec == asio::error::try_again ||
         ec == asio::error::would_block || ec == asio::error::connection_reset ||
         (ec.category() == boost::system::system_category() &&
          (ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM));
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

}  // namespace

struct ServidorHTTP::Estado {
  Estado(ContextosIO& g, OpcoesServidor o)
      : grupo(g),
        opcoes(std::move(o)),
        executorAceitador(g.primeiro().get_executor()),
        pausaAceitar(executorAceitador),
        pausaAceitar6(executorAceitador) {}

  // Strong references to the connections still alive. Caller holds mu.
  std::vector<std::shared_ptr<ConexaoBase>> vivas() const {
    std::vector<std::shared_ptr<ConexaoBase>> lista;
    lista.reserve(conexoes.size());
    for (const auto& [_, fraca] : conexoes) {
      if (auto c = fraca.lock()) lista.push_back(std::move(c));
    }
    return lista;
  }

  bool registrar(const std::shared_ptr<ConexaoBase>& c) {
    std::lock_guard trava(mu);
    if (encerrando) return false;
    if (conexoes.size() >= opcoes.limites.maxConexoes) {
      // One line per burst, not one per connection refused.
      const auto agora = Relogio::now();
      if (agora - ultimoAvisoLotado >= std::chrono::seconds(10)) {
        ultimoAvisoLotado = agora;
        logger::Warn("http: limite de {} conexões simultâneas atingido; novas conexões recusadas",
                     opcoes.limites.maxConexoes);
      }
      return false;
    }
    conexoes.emplace(c.get(), c);
    return true;
  }

  void esquecer(const ConexaoBase* c) {
    {
      std::lock_guard trava(mu);
      if (conexoes.erase(c) == 0) return;
    }
    mudou.notify_all();
  }

  // Connections go to each context of the group in turn.
  ContextosIO& grupo;
  const OpcoesServidor opcoes;
  // The accept loop, the acceptor and its back-off timer live on this
  // executor (one thread's context).
  const asio::any_io_executor executorAceitador;
  std::optional<tcp::acceptor> aceitador;
  asio::steady_timer pausaAceitar;
  // The same port on [::1], so that no other program can answer for "localhost".
  std::optional<tcp::acceptor> aceitador6;
  asio::steady_timer pausaAceitar6;
  // Read without the lock on the connections' hot paths; written under mu.
  std::atomic<bool> encerrando{false};

  std::mutex mu;
  std::condition_variable mudou;                   // connections gone, accept loop ended
  bool usado = false;                              // guarded by mu; Servir was called
  bool aceitando = false;                          // guarded by mu; the accept loop runs
  bool aceitando6 = false;                         // guarded by mu; the [::1] loop runs
  std::optional<core::Resultado<void>> fimServir;  // guarded by mu
  Relogio::time_point ultimoAvisoLotado{};         // guarded by mu
  Relogio::time_point ultimoAvisoPar{};            // guarded by mu
  std::size_t recusasNaoEscritas = 0;              // guarded by mu

  // A refused peer gets a line, but another user must not be able to push
  // the log's history out with refusals: one line per burst, with the count
  // of those left unwritten since the last one.
  template <typename... A>
  void avisarRecusa(fmt::format_string<A...> formato, A&&... args) {
    std::size_t omitidas = 0;
    {
      std::lock_guard trava(mu);
      const auto agora = Relogio::now();
      if (ultimoAvisoPar != Relogio::time_point{} &&
          agora - ultimoAvisoPar < std::chrono::seconds(10)) {
        ++recusasNaoEscritas;
        return;
      }
      ultimoAvisoPar = agora;
      omitidas = std::exchange(recusasNaoEscritas, 0);
    }
    std::string linha = fmt::format(formato, std::forward<A>(args)...);
    if (omitidas > 0) linha += fmt::format(" (e mais {} recusadas antes desta)", omitidas);
    logger::Warn("{}", linha);
  }
  // guarded by mu; weak so that a connection's life is its coroutine's alone
  std::unordered_map<const ConexaoBase*, std::weak_ptr<ConexaoBase>> conexoes;
};

namespace {

// Request parser that keeps the header fields in arrival order (Beast's own
// fields group repeated names) and puts body bytes straight where they go.
class ParserRequisicao final : public http::basic_parser<true> {
 public:
  std::string metodo;
  std::string alvo;
  int versao = 11;
  Cabecalhos cabecalhos;  // trailer fields land here too, after the header was taken

  // From now on body bytes go to `destino` (dropped when null) until `maximo`
  // of them were taken; the parser then stops with need_buffer.
  void receberCorpo(core::TextoSeguro* destino, std::size_t maximo) {
    destino_ = destino;
    maximo_ = maximo;
    recebidos_ = 0;
  }
  std::size_t recebidos() const { return recebidos_; }

 private:
  void on_request_impl(http::verb, beast::string_view m, beast::string_view a, int v,
                       beast::error_code&) override {
    metodo = texto(m);
    alvo = texto(a);
    versao = v;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view nome, beast::string_view valor,
                     beast::error_code&) override {
    cabecalhos.emplace_back(texto(nome), texto(valor));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& tamanho,
                         beast::error_code&) override {
    if (destino_ != nullptr && tamanho) {
      destino_->reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*tamanho, maximo_)));
    }
  }
  std::size_t on_body_impl(beast::string_view dados, beast::error_code& ec) override {
    return guardar(dados, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view dados,
                                 beast::error_code& ec) override {
    return guardar(dados, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  std::size_t guardar(beast::string_view dados, beast::error_code& ec) {
    if (recebidos_ >= maximo_) {
      ec = http::error::need_buffer;
      return 0;
    }
    const std::size_t n = std::min(dados.size(), maximo_ - recebidos_);
    if (destino_ != nullptr) destino_->append(dados.data(), n);
    recebidos_ += n;
    return n;
  }

  core::TextoSeguro* destino_ = nullptr;
  std::size_t maximo_ = 0;
  std::size_t recebidos_ = 0;
};

// One connection: a coroutine on one I/O thread; every member below is touched
// only there. Shared ownership keeps it alive while its coroutine, a pending
// handler or a posted close still needs it.
template <typename Fluxo>
class Conexao final : public ConexaoBase, public std::enable_shared_from_this<Conexao<Fluxo>> {
 public:
  static constexpr bool kTLS = std::is_same_v<Fluxo, FluxoTLS>;

  Conexao(std::shared_ptr<ServidorHTTP::Estado> estado, tcp::socket socket,
          Relogio::time_point aceita)
      : estado_(std::move(estado)),
        executor_(socket.get_executor()),
        fluxo_(criarFluxo(*estado_, std::move(socket))),
        vigia_(executor_),
        aceita_(aceita) {}

  ~Conexao() override { estado_->esquecer(this); }

  const asio::any_io_executor& executor() const { return executor_; }

  void fecharSeOcioso() override {
    asio::post(executor_, [self = this->shared_from_this()] {
      if (self->ocioso_) self->fecharJa();
    });
  }

  void fechar() override {
    asio::post(executor_, [self = this->shared_from_this()] { self->fecharJa(); });
  }

  static asio::awaitable<void> executar(std::shared_ptr<Conexao> c) { co_await c->servir(); }

 private:
  enum class Leitura { Completa, Excedeu, Invalida, Falhou };

  static Fluxo criarFluxo(ServidorHTTP::Estado& estado, tcp::socket socket) {
    if constexpr (kTLS) {
      return Fluxo(beast::tcp_stream(std::move(socket)), *estado.opcoes.tls);
    } else {
      return Fluxo(std::move(socket));
    }
  }

  beast::tcp_stream& tcp() { return beast::get_lowest_layer(fluxo_); }
  const LimitesServidor& limites() const { return estado_->opcoes.limites; }

  void fecharJa() {
    fechada_ = true;
    abandonar();
    tcp().close();
  }

  void abandonar() {
    if (abandono_) abandono_->store(true, std::memory_order_relaxed);
  }

  // Whether the peer may be served: only the agent's own user.
  bool parAutorizado() {
    const auto& verificar = estado_->opcoes.verificarPar;
    if (!verificar) return true;
    beast::error_code ec1, ec2;
    const auto local = tcp().socket().local_endpoint(ec1);
    const auto remoto = tcp().socket().remote_endpoint(ec2);
    if (ec1 || ec2) return false;
    auto dono = verificar(local, remoto);
    // A client that has already gone (a port probe, a request sent and left)
    // leaves nobody to refuse or to answer.
    if (!dono &&
        (dono.error().tipo() == core::TipoErro::NaoEncontrado || verificarFimDaEntrada())) {
      return false;
    }
    if (!dono) {
      estado_->avisarRecusa("conexão recusada: não foi possível identificar o usuário de {}: {}",
                            textoPonta(remoto), dono.error().mensagem());
      return false;
    }
    if (!dono->mesmoUsuario) {
      estado_->avisarRecusa("conexão recusada: {} pertence a outro usuário do sistema (id {})",
                            textoPonta(remoto), dono->id);
      return false;
    }
    return true;
  }

  // While a handler works nothing is read, so a client that gives up would go
  // unnoticed: watch the socket, and take end of input, a reset or a TLS alert
  // as the request abandoned. Other input (a pipelined request) ends the watch.
  void vigiarAbandono() {
    if (!abandono_) abandono_ = std::make_shared<std::atomic<bool>>(false);
    const unsigned geracao = ++geracaoVigia_;
    if (verificarFimDaEntrada()) return;
    tcp().socket().async_wait(tcp::socket::wait_read,
                              [self = this->shared_from_this(), geracao](beast::error_code ec) {
                                if (ec || self->geracaoVigia_ != geracao || self->fechada_) return;
                                self->verificarFimDaEntrada();
                              });
  }

  void pararVigia() {
    ++geracaoVigia_;
    beast::error_code ec;
    tcp().socket().cancel(ec);
  }

  // True once the request is known to be abandoned.
  bool verificarFimDaEntrada() {
    std::array<unsigned char, 1> b{};
    beast::error_code ec;
    auto& sock = tcp().socket();
    if (!sock.non_blocking()) sock.non_blocking(true, ec);
    const std::size_t n = sock.receive(asio::buffer(b), tcp::socket::message_peek, ec);
    const bool fim = (ec && ec != asio::error::would_block && ec != asio::error::try_again) ||
                     (!ec && n == 0) || (kTLS && !ec && n == 1 && b[0] == 0x15);
    if (fim) abandonar();
    return fim;
  }

  // The bytes of the last request may hold secrets: overwrite the read
  // buffer's whole storage, keeping what is already there of the next one.
  void limparBuffer() {
    const std::size_t resta = buffer_.size();
    core::TextoSeguro pendente;
    if (resta > 0) {
      pendente.resize(resta);
      asio::buffer_copy(asio::buffer(pendente.data(), resta), buffer_.data());
      buffer_.consume(resta);
    }
    buffer_.clear();
    const auto tudo = buffer_.prepare(buffer_.capacity());
    core::limparMemoria(tudo.data(), tudo.size());
    if (resta > 0) {
      asio::buffer_copy(buffer_.prepare(resta), asio::buffer(pendente.data(), resta));
      buffer_.commit(resta);
    }
  }

  asio::awaitable<void> servir() {
    if (!parAutorizado()) {
      fecharJa();
      co_return;
    }
    if constexpr (kTLS) {
      // The handshake counts against the first request's header clock.
      tcp().expires_at(aceita_ + limites().cabecalho);
      auto [ec] = co_await fluxo_.async_handshake(asio::ssl::stream_base::server, comTupla);
      if (ec) {
        if (pediuHTTPSemTLS(ec) && !fechada_) co_await responderHTTPSemTLS();
        fecharJa();
        co_return;
      }
    }
    bool primeira = true;
    for (;;) {
      if (buffer_.size() == 0) {
        // The first request's clocks run from the accept; later ones from their first byte.
        tcp().expires_at(primeira ? aceita_ + limites().cabecalho
                                  : Relogio::now() + limites().ocioso);
        auto [ec, n] = co_await fluxo_.async_read_some(buffer_.prepare(kPrimeiraLeitura), comTupla);
        if (ec) {
          fecharJa();
          co_return;
        }
        buffer_.commit(n);
      }
      ocioso_ = false;
      if (fechada_) co_return;
      const auto inicio = primeira ? aceita_ : Relogio::now();
      primeira = false;
      if (!co_await atender(inicio)) co_return;
      ocioso_ = true;
      // Encerrar sets the flag before posting its close, so one of the two sees the other.
      if (estado_->encerrando || fechada_) {
        fecharJa();
        co_return;
      }
      if (buffer_.size() == 0 && buffer_.capacity() > kLeituraCabecalho) buffer_.shrink_to_fit();
    }
  }

  // Serves one request whose first byte is already buffered; false once the
  // connection is closed.
  asio::awaitable<bool> atender(Relogio::time_point inicio) {
    const LimitesServidor& lim = limites();
    tcp().expires_at(std::min(inicio + lim.cabecalho, inicio + lim.leitura));
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(lim.maxCabecalho, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(boost::none);

    // Fed by hand so that the request line counts against the header block too.
    std::size_t tamanhoCabecalho = 0;
    for (;;) {
      beast::error_code ec;
      const std::size_t usados = parser_->put(buffer_.data(), ec);
      tamanhoCabecalho += usados;
      buffer_.consume(usados);
      if (ec == http::error::header_limit) co_return co_await recusar(431);
      if (ec && ec != http::error::need_more) co_return co_await recusar(400);
      if (!ec && parser_->is_header_done()) break;
      const std::size_t visto = tamanhoCabecalho + buffer_.size();
      if (visto > lim.maxCabecalho) co_return co_await recusar(431);
      const std::size_t falta = std::min(kLeituraCabecalho, lim.maxCabecalho + 1 - visto);
      auto [erro, n] = co_await fluxo_.async_read_some(buffer_.prepare(falta), comTupla);
      if (erro) {
        fecharJa();
        co_return false;
      }
      buffer_.commit(n);
    }
    if (tamanhoCabecalho > lim.maxCabecalho) co_return co_await recusar(431);
    const auto fimCabecalho = Relogio::now();
    const auto prazoEscrita = fimCabecalho + lim.escrita;

    Requisicao req;
    req.metodo = std::move(parser_->metodo);
    const auto bruto = caminhoBrutoDoAlvo(parser_->alvo);
    auto caminho = bruto ? decodificarPercentual(*bruto) : std::nullopt;
    if (!caminho) co_return co_await recusar(400);
    req.caminho = std::move(*caminho);
    req.caminhoBruto = std::string(*bruto);
    req.cabecalhos = std::move(parser_->cabecalhos);
    parser_->cabecalhos.clear();
    const bool http10 = parser_->versao < 11;
    bool manter = parser_->keep_alive();
    const bool temCorpo = !parser_->is_done();
    const bool esperaContinuar =
        !http10 && temCorpo && mesmoNome(aparar(req.cabecalho("Expect")), "100-continue");
    const std::size_t limite = estado_->opcoes.limiteCorpo ? estado_->opcoes.limiteCorpo(req) : 0;

    Reserva reserva;
    if (temCorpo && limite > 0) {
      if (const auto& orcamento = estado_->opcoes.orcamento) {
        const auto declarado = parser_->content_length();
        const std::size_t n = declarado ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                              *declarado, static_cast<std::uint64_t>(limite) + 1))
                                        : limite + 1;
        if (!orcamento->reservar(n)) co_return co_await recusarOcupado();
        reserva = Reserva(orcamento, n);
      }
      if (esperaContinuar) {
        static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
        tcp().expires_at(prazoEscrita);
        auto [ec, n] = co_await asio::async_write(fluxo_, asio::buffer(k100), comTupla);
        if (ec) {
          fecharJa();
          co_return false;
        }
      }
      tcp().expires_at(inicio + lim.leitura);
      switch (co_await lerCorpo(req.corpo, limite)) {
        case Leitura::Completa:
          break;
        case Leitura::Excedeu:
          // The rest of the body is still on the wire, so no request can follow it.
          req.corpoExcedeu = true;
          manter = false;
          break;
        case Leitura::Invalida:
          co_return co_await recusar(400);
        case Leitura::Falhou:
          fecharJa();
          co_return false;
      }
    } else if (temCorpo) {
      const auto resta = parser_->content_length_remaining();
      // A client waiting for "100 Continue" may still send the body later.
      if (esperaContinuar || (resta && *resta > kMaxDescarte)) manter = false;
    }

    if (limite > 0) {
      vigiarAbandono();
      req.abandonada = abandono_;
    }
    // The write deadline runs while the handler works: past it the answer can
    // no longer be delivered, so the connection is closed right then.
    escritaExpirou_ = false;
    vigia_.expires_at(prazoEscrita);
    vigia_.async_wait([self = this->shared_from_this()](const beast::error_code& ec) {
      if (ec) return;
      self->escritaExpirou_ = true;
      self->fecharJa();
    });
    Resposta res;
    bool falhou = false;
    try {
      if (estado_->opcoes.handler) {
        co_await estado_->opcoes.handler(req, res);
      } else {
        res.status = 404;
      }
    } catch (const std::exception& e) {
      logger::Error("http: falha ao atender {} {}: {}", req.metodo, req.caminho, e.what());
      falhou = true;
    } catch (...) {
      logger::Error("http: falha ao atender {} {}", req.metodo, req.caminho);
      falhou = true;
    }
    vigia_.cancel();
    if (limite > 0 && !fechada_) pararVigia();
    if (falhou || escritaExpirou_ || fechada_ || Relogio::now() >= prazoEscrita) {
      fecharJa();
      co_return false;
    }

    if (contemToken(res.cabecalho("Connection"), "close") || estado_->encerrando) manter = false;
    auto resposta = montarResposta(res, manter, http10);
    tcp().expires_at(prazoEscrita);
    auto [ec, n] = co_await http::async_write(fluxo_, resposta, comTupla);
    if (ec) {
      fecharJa();
      co_return false;
    }
    if (manter && temCorpo && limite == 0) {
      tcp().expires_at(inicio + lim.leitura);
      manter = co_await descartarCorpo();
    }
    if (!manter) {
      co_await fecharComCortesia(true);
      co_return false;
    }
    if (temCorpo) limparBuffer();
    parser_.reset();
    co_return true;
  }

  // Reads at most limite + 1 bytes of the body into `corpo`.
  asio::awaitable<Leitura> lerCorpo(core::TextoSeguro& corpo, std::size_t limite) {
    const std::size_t alvo =
        limite == std::numeric_limits<std::size_t>::max() ? limite : limite + 1;
    parser_->receberCorpo(&corpo, alvo);
    while (!parser_->is_done() && parser_->recebidos() < alvo) {
      auto [ec, n] = co_await http::async_read_some(fluxo_, buffer_, *parser_, comTupla);
      if (ec == http::error::need_buffer) break;
      if (ec) co_return classificar(ec);
    }
    if (corpo.size() > limite) {
      corpo.resize(limite);
      co_return Leitura::Excedeu;
    }
    co_return Leitura::Completa;
  }

  // Drains an unread body of up to kMaxDescarte bytes; false when it is larger or broken.
  asio::awaitable<bool> descartarCorpo() {
    parser_->receberCorpo(nullptr, kMaxDescarte + 1);
    while (!parser_->is_done()) {
      if (parser_->recebidos() > kMaxDescarte) co_return false;
      auto [ec, n] = co_await http::async_read_some(fluxo_, buffer_, *parser_, comTupla);
      if (ec && ec != http::error::need_buffer) co_return false;
    }
    co_return true;
  }

  static Leitura classificar(const beast::error_code& ec) {
    // Malformed framing is the client's fault and gets a 400; a cut or slow
    // connection gets nothing.
    if (ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
        ec != http::error::partial_message && ec != http::error::end_of_stream) {
      return Leitura::Invalida;
    }
    return Leitura::Falhou;
  }

  // Answers a request the server itself refuses and closes the connection.
  asio::awaitable<bool> recusar(unsigned status) {
    http::response<http::string_body> r;
    r.result(status);
    r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.body() = fmt::format("{} {}", status, texto(r.reason()));
    co_return co_await responderEFechar(std::move(r));
  }

  // The bodies in flight already take the whole budget: 503, and the body is not read.
  asio::awaitable<bool> recusarOcupado() {
    static constexpr std::string_view kMensagem =
        "agente ocupado: muitas requisições em andamento; tente novamente em instantes";
    logger::Warn("{}", kMensagem);
    http::response<http::string_body> r;
    r.result(http::status::service_unavailable);
    r.set(http::field::content_type, "application/json; charset=utf-8");
    r.set(http::field::retry_after, "1");
    r.body() = fmt::format("{{\"erro\":\"{}\"}}\n", kMensagem);
    co_return co_await responderEFechar(std::move(r));
  }

  asio::awaitable<bool> responderEFechar(http::response<http::string_body> r) {
    r.version(11);
    r.set(http::field::connection, "close");
    r.prepare_payload();
    tcp().expires_after(limites().escrita);
    auto [ec, n] = co_await http::async_write(fluxo_, r, comTupla);
    if (!ec) co_await fecharComCortesia(true);
    fecharJa();
    co_return false;
  }

  // Plain HTTP sent to the TLS port: say so in plain HTTP, as browsers show it.
  asio::awaitable<void> responderHTTPSemTLS() {
    static constexpr std::string_view kAviso =
        "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
    tcp().expires_after(limites().escrita);
    auto [ec, n] = co_await asio::async_write(tcp(), asio::buffer(kAviso), comTupla);
    if (!ec) co_await fecharComCortesia(false);
  }

  // Ends the connection after its last answer. Closing a socket with unread
  // input resets the connection and can destroy the answer before the client
  // reads it, so while input may remain our half is shut and what still comes
  // is read and dropped for a short while; otherwise TLS gets its close_notify.
  asio::awaitable<void> fecharComCortesia(bool tlsAtivo) {
    const auto fim = Relogio::now() + kEsperaFechamento;
    beast::error_code ec;
    const bool restaEntrada = buffer_.size() > 0 || !parser_ || !parser_->is_done() ||
                              (!fechada_ && tcp().socket().available(ec) > 0);
    if constexpr (kTLS) {
      if (tlsAtivo && !restaEntrada && !fechada_) {
        tcp().expires_at(fim);
        co_await fluxo_.async_shutdown(comTupla);
      }
    }
    if (!fechada_) tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 4096> lixo;
    while (restaEntrada && !ec && !fechada_) {
      tcp().expires_at(fim);
      auto [erro, n] = co_await tcp().async_read_some(asio::buffer(lixo), comTupla);
      ec = erro;
    }
    core::limparMemoria(lixo.data(), lixo.size());
    fecharJa();
  }

  const std::shared_ptr<ServidorHTTP::Estado> estado_;
  const asio::any_io_executor executor_;  // its context's, which runs on one thread
  Fluxo fluxo_;
  beast::basic_flat_buffer<core::AlocadorLimpo<char>> buffer_;
  std::optional<ParserRequisicao> parser_;
  asio::steady_timer vigia_;  // the write deadline while the handler runs
  const Relogio::time_point aceita_;
  bool ocioso_ = true;  // waiting for a request's first byte
  bool fechada_ = false;
  bool escritaExpirou_ = false;
  std::shared_ptr<std::atomic<bool>> abandono_;  // shared with the request's queued work
  unsigned geracaoVigia_ = 0;                    // a watch's completion older than this is stale
};

template <typename Fluxo>
void iniciarConexao(const std::shared_ptr<ServidorHTTP::Estado>& estado, tcp::socket socket,
                    Relogio::time_point aceita) {
  auto conexao = std::make_shared<Conexao<Fluxo>>(estado, std::move(socket), aceita);
  // Refused during Encerrar: dropping it closes the socket.
  if (!estado->registrar(conexao)) return;
  const auto executor = conexao->executor();
  asio::co_spawn(executor, Conexao<Fluxo>::executar(std::move(conexao)), registrarExcecao);
}

asio::awaitable<core::Resultado<void>> aceitar(std::shared_ptr<ServidorHTTP::Estado> estado,
                                               std::string endereco, tcp::acceptor& aceitador,
                                               asio::steady_timer& pausaAceitar) {
  auto pausa = std::chrono::milliseconds(5);
  for (;;) {
    // Nothing is serialised across connections.
    // Each context runs on one thread, so a connection needs no strand.
    const asio::any_io_executor executor = estado->grupo.proximo().get_executor();
    auto [ec, socket] = co_await aceitador.async_accept(executor, comTupla);
    if (estado->encerrando) co_return core::Resultado<void>{};
    if (ec) {
      if (!erroTemporarioDeAceite(ec)) {
        co_return core::falha(core::envolver("accept tcp " + endereco, erroDeRede(ec, "accept")));
      }
      // Running out of descriptors is passing: back off instead of spinning.
      logger::Warn("http: erro ao aceitar conexão: {}; nova tentativa em {}ms", ec.message(),
                   pausa.count());
      pausaAceitar.expires_after(pausa);
      co_await pausaAceitar.async_wait(comTupla);
      pausa = std::min<std::chrono::milliseconds>(pausa * 2, std::chrono::seconds(1));
      continue;
    }
    pausa = std::chrono::milliseconds(5);
    beast::error_code ignorado;
    socket.set_option(tcp::no_delay(true), ignorado);
    const auto agora = Relogio::now();
    if (estado->opcoes.tls) {
      iniciarConexao<FluxoTLS>(estado, std::move(socket), agora);
    } else {
      iniciarConexao<FluxoTCP>(estado, std::move(socket), agora);
    }
  }
}

// Stops the accept loop (its pending accept fails) from the loop's own thread.
void pararDeAceitar(const std::shared_ptr<ServidorHTTP::Estado>& estado) {
  asio::post(estado->executorAceitador, [estado] {
    beast::error_code ignorado;
    if (estado->aceitador) estado->aceitador->close(ignorado);
    if (estado->aceitador6) estado->aceitador6->close(ignorado);
    estado->pausaAceitar.cancel();
    estado->pausaAceitar6.cancel();
  });
}

}  // namespace

namespace {
void prepararTLS(const OpcoesServidor& opcoes) {
  if (!opcoes.tls) return;
  SSL_CTX* ctx = opcoes.tls->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Client-initiated renegotiation only costs the server CPU. Decrypted
  // records are wiped once read: a request body may carry a password.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CLEANSE_PLAINTEXT);
}
}  // namespace

ServidorHTTP::ServidorHTTP(ContextosIO& grupo, OpcoesServidor opcoes) {
  prepararTLS(opcoes);
  estado_ = std::make_shared<Estado>(grupo, std::move(opcoes));
}

bool OrcamentoCorpos::reservar(std::size_t n) {
  std::size_t usado = usado_.load(std::memory_order_relaxed);
  do {
    if (n > maximo_ || usado > maximo_ - n) return false;
  } while (!usado_.compare_exchange_weak(usado, usado + n, std::memory_order_relaxed));
  return true;
}

ContextosIO::ContextosIO(unsigned threads) {
  for (unsigned i = 0; i < std::max(1u, threads); ++i) {
    // One thread per context: Asio may then skip most of its locking.
    contextos_.push_back(std::make_unique<Contexto>(1));
  }
  for (auto& c : contextos_) {
    threads_.emplace_back([io = c.get()] {
      auto trabalho = asio::make_work_guard(*io);
      io->run();
    });
  }
}

ContextosIO::~ContextosIO() {
  Parar();
  for (auto& c : contextos_) c->shutdown();
  for (auto& c : contextos_) c->destroy();
}

asio::io_context& ContextosIO::proximo() {
  return *contextos_[vez_.fetch_add(1, std::memory_order_relaxed) % contextos_.size()];
}

void ContextosIO::Parar() {
  for (auto& c : contextos_) c->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

ServidorHTTP::~ServidorHTTP() {
  std::vector<std::shared_ptr<ConexaoBase>> restantes;
  {
    std::lock_guard trava(estado_->mu);
    estado_->encerrando = true;
    restantes = estado_->vivas();
    if (estado_->aceitando || estado_->aceitando6) pararDeAceitar(estado_);
  }
  for (const auto& c : restantes) c->fechar();
}

core::Resultado<void> ServidorHTTP::Servir(const std::string& porta,
                                           std::function<void(unsigned short)> aoEscutar) {
  const auto estado = estado_;
  const std::string endereco = "127.0.0.1:" + porta;
  const auto numero = lerPorta(porta);
  if (!numero) return core::falha("listen tcp: address {}: invalid port", porta);
  {
    std::lock_guard trava(estado->mu);
    if (estado->encerrando) return {};
    if (estado->usado) return core::falha("listen tcp {}: servidor já iniciado", endereco);
    estado->usado = true;
  }

  tcp::acceptor aceitador(estado->executorAceitador);
  beast::error_code ec;
  const auto falhaAo = [&](std::string_view operacao) {
    return core::falha(core::envolver("listen tcp " + endereco, erroDeRede(ec, operacao)));
  };
  aceitador.open(tcp::v4(), ec);
  if (ec) return falhaAo("socket");
  // As other servers do: a restart must not wait for old connections in TIME_WAIT.
  // No other program may take the port beside us; a restart must not wait for
  // old connections in TIME_WAIT.
  if (auto r = platform::PrepararSocketEscuta(aceitador.native_handle()); !r) {
    ec = beast::error_code(r.error().codigo(), boost::system::system_category());
    return falhaAo("setsockopt");
  }
  aceitador.bind(tcp::endpoint(asio::ip::address_v4::loopback(), *numero), ec);
  if (ec) return falhaAo("bind");
  aceitador.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return falhaAo("listen");
  const unsigned short real = aceitador.local_endpoint(ec).port();
  if (ec) return falhaAo("getsockname");

  // "localhost" may lead a browser to [::1] first: the port there is taken
  // too, or, when another program holds it, the name is not ours to answer.
  std::optional<tcp::acceptor> aceitador6;
  bool localhostProprio = false;
  {
    tcp::acceptor a6(estado->executorAceitador);
    beast::error_code e6;
    a6.open(tcp::v6(), e6);
    if (e6 == asio::error::address_family_not_supported) {
      localhostProprio = true;  // no IPv6 here: nobody can hold [::1]
    } else if (!e6) {
      a6.set_option(asio::ip::v6_only(true), e6);
      if (!e6 && !platform::PrepararSocketEscuta(a6.native_handle()))
        e6 = asio::error::invalid_argument;
      if (!e6) a6.bind(tcp::endpoint(asio::ip::address_v6::loopback(), real), e6);
      if (e6 == boost::system::errc::address_not_available) {
        localhostProprio = true;  // no IPv6 loopback address to take
      } else if (!e6) {
        a6.listen(asio::socket_base::max_listen_connections, e6);
        if (!e6) {
          aceitador6.emplace(std::move(a6));
          localhostProprio = true;
        }
      }
    }
    if (!localhostProprio) {
      logger::Warn(
          "http: [::1]:{} já está em uso por outro programa; o nome localhost não será "
          "aceito nesta porta",
          real);
    }
  }

  {
    std::lock_guard trava(estado->mu);
    if (estado->encerrando) return {};
    estado->aceitador.emplace(std::move(aceitador));
    estado->aceitando = true;
    if (aceitador6) {
      estado->aceitador6.emplace(std::move(*aceitador6));
      estado->aceitando6 = true;
    }
  }
  if (estado->opcoes.localhostProprio) estado->opcoes.localhostProprio->store(localhostProprio);
  if (estado->aceitador6) {
    asio::co_spawn(
        estado->executorAceitador,
        aceitar(estado, fmt::format("[::1]:{}", real), *estado->aceitador6, estado->pausaAceitar6),
        [estado](std::exception_ptr ep, core::Resultado<void> r) {
          registrarExcecao(ep);
          // From now on another program could take [::1] at this port.
          if (estado->opcoes.localhostProprio) estado->opcoes.localhostProprio->store(false);
          if (!r && !estado->encerrando) logger::Warn("http: {}", r.error());
          {
            std::lock_guard trava(estado->mu);
            estado->aceitando6 = false;
          }
          estado->mudou.notify_all();
        });
  }
  asio::co_spawn(estado->executorAceitador,
                 aceitar(estado, "127.0.0.1:" + std::to_string(real), *estado->aceitador,
                         estado->pausaAceitar),
                 [estado](std::exception_ptr ep, core::Resultado<void> r) {
                   if (ep) {
                     registrarExcecao(ep);
                     r = core::falha("accept: exceção no laço de conexões");
                   }
                   {
                     std::lock_guard trava(estado->mu);
                     estado->fimServir = std::move(r);
                     estado->aceitando = false;
                   }
                   estado->mudou.notify_all();
                 });
  if (aoEscutar) aoEscutar(real);

  std::unique_lock trava(estado->mu);
  estado->mudou.wait(trava, [&] { return !estado->aceitando; });
  // The [::1] loop goes with the main one.
  if (estado->aceitando6) pararDeAceitar(estado);
  estado->mudou.wait(trava, [&] { return !estado->aceitando6; });
  return std::move(*estado->fimServir);
}

core::Resultado<void> ServidorHTTP::Encerrar(std::chrono::steady_clock::time_point prazo) {
  const auto estado = estado_;
  std::vector<std::shared_ptr<ConexaoBase>> conexoes;
  {
    std::lock_guard trava(estado->mu);
    estado->encerrando = true;
    conexoes = estado->vivas();
    if (estado->aceitando || estado->aceitando6) pararDeAceitar(estado);
  }
  for (const auto& c : conexoes) c->fecharSeOcioso();
  // Released before waiting: a connection whose last reference this is must be able to go.
  conexoes.clear();

  std::unique_lock trava(estado->mu);
  if (estado->mudou.wait_until(trava, prazo, [&] {
        return estado->conexoes.empty() && !estado->aceitando && !estado->aceitando6;
      })) {
    return {};
  }
  conexoes = estado->vivas();
  trava.unlock();
  for (const auto& c : conexoes) c->fechar();
  return core::falha("context deadline exceeded");
}

}  // namespace orvalis::server
