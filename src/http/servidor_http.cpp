#include "http/servidor_http.hpp"

#include "http/conexao.hpp"
#include "platform/rede/socket_escuta.hpp"

namespace orvalis::http {

using namespace internal;

namespace {

// Hands an accepted connection to a context of the group.
void entregar(const std::shared_ptr<EstadoServidor>& estado, tcp::socket socket) {
  beast::error_code ignorado;
  socket.set_option(tcp::no_delay(true), ignorado);
  const auto agora = Relogio::now();
  if (estado->opcoes.tls) {
    iniciarConexao<FluxoTLS>(estado, std::move(socket), agora);
  } else {
    iniciarConexao<FluxoTCP>(estado, std::move(socket), agora);
  }
}

asio::awaitable<core::Resultado<void>> aceitar(std::shared_ptr<EstadoServidor> estado,
                                               std::string endereco, tcp protocolo,
                                               tcp::acceptor& aceitador,
                                               asio::steady_timer& pausaAceitar) {
  // Asio accepts with plain accept(): a child process started meanwhile (the
  // configuration window's browser helpers) would inherit the connection and
  // hold it open. Where the reactor can wait on a listening socket, the
  // platform accepts without inheritance once one waits; elsewhere (IOCP)
  // Asio accepts and the platform then takes inheritance away.
  const bool aposProntidao = platform::AceitaAposProntidao();
  auto pausa = std::chrono::milliseconds(5);
  Espacamento aviso;
  for (;;) {
    beast::error_code ec;
    if (aposProntidao) {
      auto [erroEspera] = co_await aceitador.async_wait(tcp::acceptor::wait_read, comTupla);
      if (estado->encerrando) co_return core::Resultado<void>{};
      ec = erroEspera;
      // A burst is taken in slices, so one listener never starves the other.
      for (int i = 0; !ec && i < 64; ++i) {
        auto r = platform::AceitarConexao(aceitador.native_handle());
        if (!r) {
          ec = beast::error_code(r.error().codigo(), boost::system::system_category());
          break;
        }
        if (!*r) break;  // nothing more waiting
        pausa = std::chrono::milliseconds(5);
        // Each context runs on one thread, so a connection needs no strand;
        // nothing is serialised across connections.
        tcp::socket socket(estado->grupo.proximo().get_executor());
        beast::error_code erroSocket;
        socket.assign(protocolo, static_cast<tcp::socket::native_handle_type>(**r), erroSocket);
        if (erroSocket) {
          platform::FecharSocket(**r);
          continue;
        }
        entregar(estado, std::move(socket));
      }
    } else {
      auto [erroAceite, socket] =
          co_await aceitador.async_accept(estado->grupo.proximo().get_executor(), comTupla);
      if (estado->encerrando) co_return core::Resultado<void>{};
      ec = erroAceite;
      if (!ec) {
        pausa = std::chrono::milliseconds(5);
        if (platform::PrepararConexao(socket.native_handle())) entregar(estado, std::move(socket));
      }
    }
    if (!ec) continue;
    if (erroDoAceitador(ec)) {
      co_return core::falha(core::envolver("accept tcp " + endereco, erroDeRede(ec, "accept")));
    }
    // The client's own doing: nothing to wait for, nothing to say.
    if (ec.category() == boost::system::system_category() &&
        platform::AceiteFalhouPelaConexao(ec.value())) {
      continue;
    }
    // Passing (out of descriptors, of memory): back off instead of spinning,
    // and say so at most every 10 s.
    if (const auto omitidos = aviso.permitir()) {
      logger::Warn("http: erro ao aceitar conexão: {}; nova tentativa em {}ms{}", ec.message(),
                   pausa.count(),
                   *omitidos > 0 ? fmt::format(" (e mais {} erros antes deste)", *omitidos) : "");
    }
    pausaAceitar.expires_after(pausa);
    co_await pausaAceitar.async_wait(comTupla);
    pausa = std::min<std::chrono::milliseconds>(pausa * 2, std::chrono::seconds(1));
  }
}

// Stops the accept loop (its pending accept fails) from the loop's own thread.
void pararDeAceitar(const std::shared_ptr<EstadoServidor>& estado) {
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
  estado_ = std::make_shared<EstadoServidor>(grupo, std::move(opcoes));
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
    asio::co_spawn(estado->executorAceitador,
                   aceitar(estado, fmt::format("[::1]:{}", real), tcp::v6(), *estado->aceitador6,
                           estado->pausaAceitar6),
                   [estado](std::exception_ptr ep, core::Resultado<void> r) {
                     registrarExcecao(ep);
                     // From now on another program could take [::1] at this port.
                     if (estado->opcoes.localhostProprio)
                       estado->opcoes.localhostProprio->store(false);
                     if (!r && !estado->encerrando) logger::Warn("http: {}", r.error());
                     {
                       std::lock_guard trava(estado->mu);
                       estado->aceitando6 = false;
                     }
                     estado->mudou.notify_all();
                   });
  }
  asio::co_spawn(estado->executorAceitador,
                 aceitar(estado, "127.0.0.1:" + std::to_string(real), tcp::v4(), *estado->aceitador,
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
  if (estado->opcoes.localhostProprio) estado->opcoes.localhostProprio->store(false);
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

}  // namespace orvalis::http
