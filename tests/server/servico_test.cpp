// The assembled service over real sockets, with a scriptable certificate
// store: a token call that blocks must hold up neither other requests nor the
// service's end.
#include "server/servico.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "comum/certificados.hpp"
#include "comum/pasta_temporaria.hpp"
#include "fakes/certstore_falso.hpp"
#include "http/cliente_http.hpp"
#include "signer/pkcs12.hpp"

namespace orvalis::server {
namespace {

using teste::Cliente;

class ServicoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signer::carregarProvedoresOpenSSL(); }

  void SetUp() override {
    config::Config c;
    c.ExigirPareamento = false;
    cfg_ = std::make_shared<const config::Config>(c);
    auto s = Servico::Novo(*cfg_, pasta_.caminho(), opcoes());
    ASSERT_TRUE(s) << s.error().mensagem();
    servico_ = std::move(*s);
    std::promise<unsigned short> porta;
    https_ = std::jthread([this, &porta] {
      auto r = servico_->Iniciar("0", [&](unsigned short p) { porta.set_value(p); });
      EXPECT_TRUE(r) << r.error().mensagem();
    });
    porta_ = porta.get_future().get();
    tlsCliente_.set_verify_mode(boost::asio::ssl::verify_none);
  }

  void TearDown() override { encerrar(); }

  OpcoesServico opcoes() {
    OpcoesServico o;
    o.fonte = [this] { return cfg_; };
    o.loja = loja_;
    // The token request waits for all the others; under Wine each connection's peer check
    // may take seconds, which must not run it past the answer's deadline.
    o.limites.escrita = teste::kGuarda;
    return o;
  }

  void encerrar() {
    if (!servico_) return;
    servico_->Parar();
    https_.join();
    servico_.reset();
  }

  // One request on a connection of its own; the status, or 0 when none came.
  unsigned pedir(std::string_view metodo, std::string_view alvo, std::string_view corpo = {}) {
    Cliente c(porta_, &tlsCliente_);
    if (c.conectar()) return 0;
    const std::string req = fmt::format(
        "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n{}",
        metodo, alvo, corpo.size(), corpo);
    if (c.enviar(req)) return 0;
    auto [ec, r] = c.receber();
    return ec ? 0 : r.result_int();
  }

  std::string assinatura(const std::string& id) {
    return R"({"certificado_id":")" + id + R"(","hash_base64":")" +
           core::base64(core::Bytes(32, 7)) + R"("})";
  }

  // A certificate of the fake store whose signature waits until released.
  std::string a3Bloqueado() {
    auto chave = teste::gerarChave(teste::TipoChave::P256);
    const auto der = teste::der(teste::gerarCertificado(chave.get()).get());
    loja_->adicionar(der);
    loja_->roteirizar({.assinatura = core::Bytes(64, 3)});
    loja_->bloquearAssinatura();
    return certutil::FingerprintID(der);
  }

  teste::PastaTemporaria pasta_;
  std::shared_ptr<teste::CertStoreFalso> loja_ = std::make_shared<teste::CertStoreFalso>();
  std::shared_ptr<const config::Config> cfg_;
  std::unique_ptr<Servico> servico_;
  std::jthread https_;
  unsigned short porta_ = 0;
  boost::asio::ssl::context tlsCliente_{boost::asio::ssl::context::tls_client};
};

TEST_F(ServicoTest, TokenEsperandoOPINNaoPrendeStatusNemAssinaturaA1) {
  const std::string idA3 = a3Bloqueado();
  auto chave = teste::gerarChave(teste::TipoChave::RSA2048);
  auto x = teste::gerarCertificado(chave.get());
  const auto pfx = teste::criarPFX(chave.get(), x.get(), "s");
  ASSERT_EQ(pedir("POST", "/certificados/a1",
                  R"({"pfx_base64":")" + core::base64(pfx) + R"(","senha":"s"})"),
            200u);
  const std::string idA1 = certutil::FingerprintID(teste::der(x.get()));

  auto lenta = std::async(std::launch::async,
                          [&] { return pedir("POST", "/assinar-hash", assinatura(idA3)); });
  ASSERT_TRUE(loja_->esperarAssinaturaBloqueada());
  // More requests than I/O threads, while the token call is still waiting.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(pedir("GET", "/status"), 200u);
    EXPECT_EQ(pedir("POST", "/assinar-hash", assinatura(idA1)), 200u);
  }
  loja_->liberarAssinatura();
  EXPECT_EQ(lenta.get(), 200u);
}

TEST_F(ServicoTest, FimDoServicoNaoEsperaOTokenQueNuncaResponde) {
  const std::string idA3 = a3Bloqueado();
  auto lenta = std::async(std::launch::async,
                          [&] { return pedir("POST", "/assinar-hash", assinatura(idA3)); });
  ASSERT_TRUE(loja_->esperarAssinaturaBloqueada());

  // The user never answers the PIN dialog: the service still ends, and the
  // request gets its connection closed instead of an answer.
  encerrar();
  EXPECT_EQ(lenta.get(), 0u);

  // When the dialog finally returns, the call finds what it uses still there.
  loja_->liberarAssinatura();
  const auto limite = std::chrono::steady_clock::now() + teste::kGuarda;
  while (!loja_->tudoLiberado() && std::chrono::steady_clock::now() < limite) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(loja_->tudoLiberado()) << "the token call ended and let its key go";
}

}  // namespace
}  // namespace orvalis::server
