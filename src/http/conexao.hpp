// One connection of a listener: reading each request against its limits and
// deadlines, handing it to the handler, writing the answer, closing politely.
#pragma once

#include "core/memoria_segura.hpp"
#include "http/estado_servidor.hpp"
#include "http/parser_requisicao.hpp"
#include "http/prazo_conexao.hpp"
#include "http/transporte_tcp.hpp"
#include "logger/logger.hpp"

namespace orvalis::http::internal {

constexpr auto comTupla = asio::as_tuple(asio::use_awaitable);

// A body left unread is drained up to this size so the connection can be kept.
constexpr std::size_t kMaxDescarte = 256 * 1024;
// After a closing answer, how long the client may take to read it and go.
constexpr auto kEsperaFechamento = std::chrono::milliseconds(500);
constexpr std::size_t kPrimeiraLeitura = 4 * 1024;
constexpr std::size_t kLeituraCabecalho = 16 * 1024;
// Beast reads a body this much at a time. Body bytes leave the read buffer as
// they are parsed, but a chunk-size line or a trailer stays there whole until
// its end arrives: beyond the header block's room and one such read, the
// buffer refuses to grow and the request fails as malformed.
constexpr std::size_t kLeituraCorpo = 64 * 1024;

// One connection: a coroutine on one I/O thread; every member below is touched
// only there. Shared ownership keeps it alive while its coroutine, a pending
// handler or a posted close still needs it. `Fluxo` is the transport's stream
// itself (plain HTTP) or a TLS stream over it.
template <typename Fluxo, typename Transporte = TransporteTCP>
class Conexao final : public ConexaoBase,
                      public std::enable_shared_from_this<Conexao<Fluxo, Transporte>> {
 public:
  using Camada = typename Transporte::Camada;
  static constexpr bool kTLS = !std::is_same_v<Fluxo, Camada>;

  Conexao(std::shared_ptr<EstadoServidor> estado, Camada camada, Relogio::time_point aceita)
      : estado_(std::move(estado)),
        executor_(camada.get_executor()),
        fluxo_(criarFluxo(*estado_, std::move(camada))),
        prazo_(executor_),
        aceita_(aceita) {
    buffer_.max_size(limites().maxCabecalho + kLeituraCorpo);
    ociosaDesde.store(aceita.time_since_epoch().count(), std::memory_order_relaxed);
  }

  ~Conexao() override {
    if (cresceu_ || buffer_.capacity() > kLeituraCabecalho) estado_->devolverMemoriaEmBreve();
    estado_->esquecer(this);
  }

  const asio::any_io_executor& executor() const { return executor_; }

  void fecharSeOcioso() override {
    asio::post(executor_, [self = this->shared_from_this()] {
      if (self->ocioso_) self->fecharJa();
    });
  }

  void fechar() override {
    asio::post(executor_, [self = this->shared_from_this()] { self->fecharJa(); });
  }

  static asio::awaitable<void> executar(std::shared_ptr<Conexao> c) {
    std::exception_ptr erro;
    try {
      co_await c->servir();
    } catch (...) {
      erro = std::current_exception();
    }
    // However it ended, the deadline's timer must let go of the connection.
    c->fecharJa();
    if (erro) std::rethrow_exception(erro);
  }

 private:
  enum class Leitura { Completa, Excedeu, Invalida, Falhou };

  static Fluxo criarFluxo(EstadoServidor& estado, Camada camada) {
    if constexpr (kTLS) {
      Fluxo f(std::move(camada), *estado.opcoes.tls);
      // Asio asks OpenSSL to free its record buffers whenever they empty, so
      // every request would allocate, wipe and free about 50 KiB: a
      // connection keeps its two instead (freed, wiped, with it). What a
      // record decrypts is still wiped as soon as it is read.
      SSL_clear_mode(f.native_handle(), SSL_MODE_RELEASE_BUFFERS);
      return f;
    } else {
      return camada;
    }
  }

  Camada& camada() { return beast::get_lowest_layer(fluxo_); }
  const LimitesServidor& limites() const { return estado_->opcoes.limites; }

  void fecharJa() {
    fechada_ = true;
    prazo_.desarmar();
    abandonar();
    Transporte::fechar(camada());
  }

  // Past `t`, whatever the connection waits on, it is closed.
  void definirPrazo(Relogio::time_point t) {
    if (!prazo_.mudar(t) || fechada_) return;
    prazo_.armar([self = this->shared_from_this()] { self->fecharJa(); });
  }

  void abandonar() {
    if (abandono_) abandono_->store(true, std::memory_order_relaxed);
  }

  // Whether the peer may be served: only the agent's own user.
  bool parAutorizado() {
    const auto& verificar = estado_->opcoes.verificarPar;
    if (!verificar) return true;
    tcp::endpoint local, remoto;
    beast::error_code ec;
    Transporte::pontas(camada(), local, remoto, ec);
    if (ec) return false;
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
  // The watch begins once the handler first waits: one that answers at once
  // (a status, a cheap signature) has nobody to watch for, and the look and
  // the wait would cost it two system calls.
  void vigiarAbandono() {
    if (!abandono_) abandono_ = std::make_shared<std::atomic<bool>>(false);
    const unsigned geracao = ++geracaoVigia_;
    asio::post(executor_, [self = this->shared_from_this(), geracao] {
      if (self->geracaoVigia_ != geracao || self->fechada_) return;
      self->vigiando_ = true;
      if (self->verificarFimDaEntrada()) return;
      Transporte::esperarEntrada(self->camada(), [self, geracao](beast::error_code ec) {
        // Windows ends the wait itself with the peer's reset.
        if (ec == asio::error::operation_aborted || self->geracaoVigia_ != geracao ||
            self->fechada_) {
          return;
        }
        self->verificarFimDaEntrada();
      });
    });
  }

  void pararVigia() {
    ++geracaoVigia_;
    if (std::exchange(vigiando_, false)) Transporte::cancelar(camada());
  }

  // True once the request is known to be abandoned.
  bool verificarFimDaEntrada() {
    unsigned char b = 0;
    beast::error_code ec;
    const std::size_t n = Transporte::espiar(camada(), b, ec);
    const bool fim = (ec && ec != asio::error::would_block && ec != asio::error::try_again) ||
                     (!ec && n == 0) || (kTLS && !ec && n == 1 && b == 0x15);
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
      definirPrazo(aceita_ + limites().cabecalho);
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
        definirPrazo(primeira ? aceita_ + limites().cabecalho : Relogio::now() + limites().ocioso);
        auto [ec, n] = co_await fluxo_.async_read_some(buffer_.prepare(kPrimeiraLeitura), comTupla);
        if (ec) {
          fecharJa();
          co_return;
        }
        buffer_.commit(n);
      }
      ocioso_ = false;
      ociosaDesde.store(kOcupada, std::memory_order_relaxed);
      if (fechada_) co_return;
      const auto inicio = primeira ? aceita_ : Relogio::now();
      primeira = false;
      if (!co_await atender(inicio)) co_return;
      ocioso_ = true;
      ociosaDesde.store(Relogio::now().time_since_epoch().count(), std::memory_order_relaxed);
      // Encerrar sets the flag before posting its close, so one of the two sees the other.
      if (estado_->encerrando || fechada_) {
        fecharJa();
        co_return;
      }
      if (buffer_.size() == 0 && buffer_.capacity() > kLeituraCabecalho) buffer_.shrink_to_fit();
    }
  }

  // What the phases of one request hand on to each other.
  struct EmCurso {
    Relogio::time_point inicio{};        // the request's first byte
    Relogio::time_point prazoEscrita{};  // for the answer, from the end of the headers
    std::size_t tamanhoCabecalho = 0;    // of the header block, its request line included
    unsigned recusa = 0;                 // the status of a header block refused
    bool http10 = false;
    bool manter = false;  // another request may follow on the connection
    bool temCorpo = false;
    bool esperaContinuar = false;  // the client waits for "100 Continue"
    LimiteCorpo limite{};          // what the handler reads of the body
    Reserva reserva{};             // the body's room in the budget, until the request ends
  };

  // How much of the header block the buffer holds.
  enum class Cabecalho { Completo, Incompleto, Recusado };

  // Serves one request whose first byte is already buffered, phase by phase;
  // false once the connection is closed. A phase is a coroutine of its own
  // only where it waits, and is entered only then: a coroutine's frame costs
  // a small request (headers in its first read, no body, the connection
  // kept) about as much as its phases' own work.
  asio::awaitable<bool> atender(Relogio::time_point inicio) {
    // req_ and res_ serve one request after another; whatever way this one
    // ends, its body is wiped and what it grew is let go.
    const struct Fim {
      Conexao& c;
      ~Fim() { c.encerrarRequisicao(); }
    } fim{*this};
    EmCurso r{.inicio = inicio};
    iniciarParser();
    if (const Cabecalho c = analisarCabecalhos(r);
        c != Cabecalho::Completo && !co_await lerRestoDosCabecalhos(r, c)) {
      co_return false;
    }
    if (!tomarAlvo(r)) co_return co_await recusar(400);
    admitir(r);
    if (r.temCorpo && !co_await reservarELerCorpo(r)) co_return false;

    prepararHandler(r);
    bool falhou = false;
    try {
      co_await chamarHandler();
    } catch (const std::exception& e) {
      logger::Error("http: falha ao atender {} {}: {}", req_.metodo, req_.caminho, e.what());
      falhou = true;
    } catch (...) {
      logger::Error("http: falha ao atender {} {}", req_.metodo, req_.caminho);
      falhou = true;
    }
    if (!concluirHandler(r, falhou)) co_return false;

    auto [ec, n] = co_await responder(r);
    esvaziarSaida();
    if (ec) {
      fecharJa();
      co_return false;
    }
    if (r.manter && (!r.temCorpo || r.limite.maximo > 0)) {
      prepararProxima(r);
      co_return true;
    }
    co_return co_await descartarOuFechar(r);
  }

  void iniciarParser() {
    const LimitesServidor& lim = limites();
    parser_.emplace(req_.cabecalhos, lim.maxCamposCabecalho);
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(lim.maxCabecalho, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(boost::none);
  }

  // Feeds the parser what is buffered of the request line and the header
  // fields, against the header block's size and field count: fed by hand so
  // that the request line counts against the header block too.
  Cabecalho analisarCabecalhos(EmCurso& r) {
    const std::size_t maximo = limites().maxCabecalho;
    beast::error_code ec;
    const std::size_t usados = parser_->put(buffer_.data(), ec);
    r.tamanhoCabecalho += usados;
    buffer_.consume(usados);
    const auto recusada = [&r](unsigned status) {
      r.recusa = status;
      return Cabecalho::Recusado;
    };
    if (ec == bhttp::error::header_limit) return recusada(431);
    if (ec && ec != bhttp::error::need_more) return recusada(400);
    if (!ec && parser_->is_header_done()) {
      return r.tamanhoCabecalho > maximo ? recusada(431) : Cabecalho::Completo;
    }
    if (r.tamanhoCabecalho + buffer_.size() > maximo) return recusada(431);
    return Cabecalho::Incompleto;
  }

  // Reads the rest of a header block its first read did not bring, before the
  // header block's deadline, or answers its refusal.
  asio::awaitable<bool> lerRestoDosCabecalhos(EmCurso& r, Cabecalho c) {
    const LimitesServidor& lim = limites();
    const auto prazoCabecalho = std::min(r.inicio + lim.cabecalho, r.inicio + lim.leitura);
    while (c == Cabecalho::Incompleto) {
      const std::size_t visto = r.tamanhoCabecalho + buffer_.size();
      const std::size_t falta = std::min(kLeituraCabecalho, lim.maxCabecalho + 1 - visto);
      // Deadlines matter only while something is awaited: a request already
      // buffered whole never moves them.
      definirPrazo(prazoCabecalho);
      auto [erro, n] = co_await fluxo_.async_read_some(buffer_.prepare(falta), comTupla);
      if (erro) {
        fecharJa();
        co_return false;
      }
      buffer_.commit(n);
      c = analisarCabecalhos(r);
    }
    if (c == Cabecalho::Recusado) co_return co_await recusar(r.recusa);
    co_return true;
  }

  // With the header block whole: starts the answer's clock and takes the
  // target's path; false when the path cannot be decoded or the body's
  // length cannot be told.
  bool tomarAlvo(EmCurso& r) {
    // Beast frames a request whose transfer coding does not end in "chunked"
    // as bodiless: its body would be served as the next request, unseen by
    // whatever judged this one. Its length cannot be told (RFC 9112, 6.3).
    if (!parser_->chunked() &&
        std::any_of(req_.cabecalhos.begin(), req_.cabecalhos.end(),
                    [](const auto& c) { return MesmoNome(c.first, "Transfer-Encoding"); })) {
      return false;
    }
    // A large header block's room is not held while the body, or nothing, arrives: the
    // body is read in pieces that grow with it.
    if (buffer_.capacity() > kLeituraCabecalho && buffer_.size() <= kLeituraCabecalho) {
      buffer_.shrink_to_fit();
      cresceu_ = true;
    }
    req_.cabecalhosLidos = Relogio::now();
    r.prazoEscrita = req_.cabecalhosLidos + limites().escrita;

    req_.metodo = parser_->metodo;
    const auto bruto = caminhoBrutoDoAlvo(parser_->alvo);
    auto caminho = bruto ? DecodificarPercentual(*bruto) : std::nullopt;
    if (!caminho) return false;
    req_.caminho = std::move(*caminho);
    req_.caminhoBruto = *bruto;
    // Trailer fields come after the handler has the request: they are not its.
    parser_->pararCabecalhos();
    return true;
  }

  // What the headers decide before any of the body is read: whether the
  // connection may be kept, and how much of the body the handler reads (the
  // application's answer, 0 for a request its guards will refuse).
  void admitir(EmCurso& r) {
    r.http10 = parser_->versao < 11;
    r.manter = parser_->keep_alive();
    r.temCorpo = !parser_->is_done();
    r.esperaContinuar =
        !r.http10 && r.temCorpo && MesmoNome(aparar(req_.cabecalho("Expect")), "100-continue");
    r.limite = estado_->opcoes.limiteCorpo ? estado_->opcoes.limiteCorpo(req_) : LimiteCorpo{};
  }

  // For a request with a body: takes the body's room in the budget and reads
  // the body up to the limit; a body the handler does not read is left for
  // after the answer.
  asio::awaitable<bool> reservarELerCorpo(EmCurso& r) {
    const std::size_t limite = r.limite.maximo;
    if (limite == 0) {
      const auto resta = parser_->content_length_remaining();
      // A client waiting for "100 Continue" may still send the body later.
      if (r.esperaContinuar || (resta && *resta > kMaxDescarte)) r.manter = false;
      co_return true;
    }
    const auto declarado = parser_->content_length();
    if (r.limite.pequeno && declarado && *declarado > limite) {
      // Known to be over the limit: answered without waiting for it. Its bytes
      // are still on the wire, so no request can follow it.
      req_.corpoExcedeu = true;
      r.manter = false;
      co_return true;
    }
    const auto& orcamento = estado_->opcoes.orcamento;
    if (orcamento && !r.limite.pequeno) {
      const std::size_t n = declarado ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                            *declarado, static_cast<std::uint64_t>(limite) + 1))
                                      : limite + 1;
      if (!orcamento->reservar(n)) co_return co_await recusarOcupado();
      r.reserva = Reserva(orcamento.get(), n);
    }
    if (r.esperaContinuar) {
      static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
      definirPrazo(r.prazoEscrita);
      auto [ec, n] = co_await asio::async_write(fluxo_, asio::buffer(k100), comTupla);
      if (ec) {
        fecharJa();
        co_return false;
      }
    }
    switch (co_await lerCorpo(req_.corpo, limite, r.inicio + limites().leitura)) {
      case Leitura::Completa:
        break;
      case Leitura::Excedeu:
        // The rest of the body is still on the wire, so no request can follow it.
        req_.corpoExcedeu = true;
        r.manter = false;
        break;
      case Leitura::Invalida:
        co_return co_await recusar(400);
      case Leitura::Falhou:
        fecharJa();
        co_return false;
    }
    co_return true;
  }

  void prepararHandler(const EmCurso& r) {
    if (r.limite.maximo > 0) {
      vigiarAbandono();
      req_.abandonada = abandono_;
    }
    // The write deadline runs while the handler works: past it the answer can
    // no longer be delivered, so the connection is closed right then.
    definirPrazo(r.prazoEscrita);
  }

  // The handler's own awaitable, awaited by atender itself.
  asio::awaitable<void> chamarHandler() {
    if (!estado_->opcoes.handler) {
      res_.status = 404;
      return Pronta();
    }
    return estado_->opcoes.handler(req_, res_);
  }

  // False when the handler failed, or when the connection closed or the
  // answer's deadline passed meanwhile.
  bool concluirHandler(const EmCurso& r, bool falhou) {
    if (r.limite.maximo > 0 && !fechada_) pararVigia();
    if (falhou || fechada_ || Relogio::now() >= r.prazoEscrita) {
      fecharJa();
      return false;
    }
    return true;
  }

  // Puts the answer into words and hands back its write, awaited by atender itself.
  auto responder(EmCurso& r) {
    if (contemToken(res_.cabecalho("Connection"), "close") || estado_->encerrando) r.manter = false;
    // Whatever the handler wrote, a body after a HEAD would be read by the
    // client as the next answer.
    if (req_.metodo == "HEAD") res_.semCorpo = true;
    escreverResposta(res_, r.manter, r.http10, saida_);
    return asio::async_write(fluxo_, asio::buffer(saida_), comTupla);
  }

  void esvaziarSaida() {
    if (saida_.capacity() > kLeituraCabecalho) {
      saida_ = std::string();
    } else {
      saida_.clear();
    }
  }

  // After the answer, a body the handler did not read is drained (the
  // connection is kept only if that works), or the connection is closed; true
  // when it waits for the next request.
  asio::awaitable<bool> descartarOuFechar(EmCurso& r) {
    if (r.manter && r.temCorpo && r.limite.maximo == 0) {
      r.manter = co_await descartarCorpo(r.inicio + limites().leitura);
    }
    if (!r.manter) {
      co_await fecharComCortesia(true);
      co_return false;
    }
    prepararProxima(r);
    co_return true;
  }

  void prepararProxima(const EmCurso& r) {
    if (r.temCorpo) limparBuffer();
    parser_.reset();
  }

  void encerrarRequisicao() {
    if (cresceu_ || req_.corpo.capacity() > kGuardarCorpo ||
        req_.cabecalhos.capacity() > kGuardarItens || res_.corpo.capacity() > kGuardarCorpo) {
      estado_->devolverMemoriaEmBreve();
      cresceu_ = false;
    }
    core::limpar(req_.corpo);
    if (req_.corpo.capacity() > kGuardarCorpo) req_.corpo = core::TextoSeguro();
    esvaziar(req_.metodo);
    esvaziar(req_.caminho);
    esvaziar(req_.caminhoBruto);
    esvaziar(req_.cabecalhos);
    req_.corpoExcedeu = false;
    esvaziar(req_.parametros);
    req_.abandonada.reset();
    req_.cabecalhosLidos = {};
    res_.status = 200;
    esvaziar(res_.cabecalhos);
    res_.corpo.clear();
    if (res_.corpo.capacity() > kGuardarCorpo) res_.corpo = std::string();
    res_.semCorpo = false;
  }

  // Storage past these sizes was one large request's: not kept for the next,
  // or every idle connection could hold what its largest request grew.
  static constexpr std::size_t kGuardarCorpo = 16 * 1024;
  static constexpr std::size_t kGuardarTexto = 1024;  // a method, a path
  static constexpr std::size_t kGuardarItens = 48;    // header fields (browsers send a dozen)

  static void esvaziar(std::string& s) {
    if (s.capacity() > kGuardarTexto) {
      s = std::string();
    } else {
      s.clear();
    }
  }
  template <typename T>
  static void esvaziar(std::vector<T>& v) {
    if (v.capacity() > kGuardarItens) {
      v = std::vector<T>();
    } else {
      v.clear();
    }
  }

  // Reads at most limite + 1 bytes of the body into `corpo`.
  asio::awaitable<Leitura> lerCorpo(core::TextoSeguro& corpo, std::size_t limite,
                                    Relogio::time_point prazo) {
    const std::size_t alvo =
        limite == std::numeric_limits<std::size_t>::max() ? limite : limite + 1;
    parser_->receberCorpo(&corpo, alvo);
    if (const auto r = co_await alimentarCorpo(prazo); r != Leitura::Completa) co_return r;
    if (corpo.size() > limite) {
      corpo.resize(limite);
      co_return Leitura::Excedeu;
    }
    co_return Leitura::Completa;
  }

  // Drains an unread body of up to kMaxDescarte bytes; false when it is larger or broken.
  asio::awaitable<bool> descartarCorpo(Relogio::time_point prazo) {
    parser_->receberCorpo(nullptr, kMaxDescarte + 1);
    co_return co_await alimentarCorpo(prazo) == Leitura::Completa && parser_->is_done();
  }

  // Feeds the body to the parser, what is buffered first, reading more before
  // `prazo` while it needs it, until the message ends or the parser's room
  // for the body is full.
  asio::awaitable<Leitura> alimentarCorpo(Relogio::time_point prazo) {
    for (;;) {
      while (buffer_.size() > 0 && !parser_->is_done()) {
        beast::error_code ec;
        const std::size_t usados = parser_->put(buffer_.data(), ec);
        buffer_.consume(usados);
        if (ec == bhttp::error::need_buffer) co_return Leitura::Completa;
        if (ec == bhttp::error::need_more || (!ec && usados == 0)) break;
        if (ec) co_return classificar(ec);
      }
      if (parser_->is_done() || parser_->corpoCheio()) co_return Leitura::Completa;
      // A chunk-size line or trailer that fills the bounded buffer without ending.
      if (buffer_.size() >= buffer_.max_size()) co_return Leitura::Invalida;
      // A deadline already gone (a long handler before a drain) fails the read at once.
      if (Relogio::now() >= prazo) co_return Leitura::Falhou;
      definirPrazo(prazo);
      auto [ec, n] = co_await fluxo_.async_read_some(
          buffer_.prepare(beast::read_size(buffer_, kLeituraCorpo)), comTupla);
      if (ec) co_return Leitura::Falhou;
      buffer_.commit(n);
    }
  }

  static Leitura classificar(const beast::error_code& ec) {
    // Malformed framing is the client's fault and gets a 400; a cut or slow
    // connection gets nothing.
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
        ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream) {
      return Leitura::Invalida;
    }
    return Leitura::Falhou;
  }

  // Answers a request the server itself refuses and closes the connection.
  asio::awaitable<bool> recusar(unsigned status) {
    bhttp::response<bhttp::string_body> r;
    r.result(status);
    r.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    r.body() = fmt::format("{} {}", status, texto(r.reason()));
    co_return co_await responderEFechar(std::move(r));
  }

  // The bodies in flight already take the whole budget: 503, and the body is not read.
  asio::awaitable<bool> recusarOcupado() {
    logger::Warn("{}", kMensagemOcupado);
    bhttp::response<bhttp::string_body> r;
    r.result(bhttp::status::service_unavailable);
    r.set(bhttp::field::content_type, "application/json; charset=utf-8");
    r.set(bhttp::field::retry_after, "1");
    r.body() = fmt::format("{{\"erro\":\"{}\"}}\n", kMensagemOcupado);
    co_return co_await responderEFechar(std::move(r));
  }

  asio::awaitable<bool> responderEFechar(bhttp::response<bhttp::string_body> r) {
    r.version(11);
    r.set(bhttp::field::connection, "close");
    r.prepare_payload();
    definirPrazo(Relogio::now() + limites().escrita);
    auto [ec, n] = co_await bhttp::async_write(fluxo_, r, comTupla);
    if (!ec) co_await fecharComCortesia(true);
    fecharJa();
    co_return false;
  }

  // Plain HTTP sent to the TLS port: say so in plain HTTP, as browsers show it.
  asio::awaitable<void> responderHTTPSemTLS() {
    static constexpr std::string_view kAviso =
        "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
    definirPrazo(Relogio::now() + limites().escrita);
    auto [ec, n] = co_await asio::async_write(camada(), asio::buffer(kAviso), comTupla);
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
                              (!fechada_ && Transporte::haEntrada(camada()));
    if constexpr (kTLS) {
      if (tlsAtivo && !restaEntrada && !fechada_) {
        definirPrazo(fim);
        co_await fluxo_.async_shutdown(comTupla);
      }
    }
    if (!fechada_) Transporte::encerrarEnvio(camada(), ec);
    std::array<char, 4096> lixo;
    // The clock is checked here as well: reads that complete at once need not
    // leave the deadline's timer a turn, so a client that never stops sending
    // would otherwise keep this loop going for good.
    while (restaEntrada && !ec && !fechada_ && Relogio::now() < fim) {
      definirPrazo(fim);
      auto [erro, n] = co_await camada().async_read_some(asio::buffer(lixo), comTupla);
      ec = erro;
    }
    core::limparMemoria(lixo.data(), lixo.size());
    fecharJa();
  }

  const std::shared_ptr<EstadoServidor> estado_;
  const asio::any_io_executor executor_;  // its context's, which runs on one thread
  Fluxo fluxo_;
  beast::basic_flat_buffer<core::AlocadorLimpo<char>> buffer_;
  // The request under way grew the read buffer past what is kept between requests.
  bool cresceu_ = false;
  std::optional<ParserRequisicao> parser_;
  Requisicao req_;     // the request being served
  Resposta res_;       // and its answer
  std::string saida_;  // the answer being written
  PrazoConexao prazo_;
  const Relogio::time_point aceita_;
  bool ocioso_ = true;  // waiting for a request's first byte
  bool fechada_ = false;
  std::shared_ptr<std::atomic<bool>> abandono_;  // shared with the request's queued work
  unsigned geracaoVigia_ = 0;                    // a watch's completion older than this is stale
  bool vigiando_ = false;                        // the watch has begun for the request being served
};

template <typename Fluxo>
void iniciarConexao(const std::shared_ptr<EstadoServidor>& estado, tcp::socket socket,
                    Relogio::time_point aceita) {
  auto conexao = std::make_shared<Conexao<Fluxo>>(estado, std::move(socket), aceita);
  // Refused during Encerrar: dropping it closes the socket.
  if (!estado->registrar(conexao)) return;
  const auto executor = conexao->executor();
  asio::co_spawn(executor, Conexao<Fluxo>::executar(std::move(conexao)), registrarExcecao);
}

}  // namespace orvalis::http::internal
