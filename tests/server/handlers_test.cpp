#include "server/handlers.hpp"

#include <openssl/evp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "comum/captura.hpp"
#include "comum/certificados.hpp"
#include "comum/resumo.hpp"
#include "fakes/certstore_falso.hpp"
#include "server/executar.hpp"
#include "signer/pkcs12.hpp"

namespace orvalis::server {
namespace {

using teste::executar;
using teste::requisicao;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class HandlersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signer::carregarProvedoresOpenSSL(); }

  // Shared with gerenciador, so a test can still script or block the store after the manager was
  // built on it.
  std::shared_ptr<teste::CertStoreFalso> loja = std::make_shared<teste::CertStoreFalso>();
  signer::Gerenciador gerenciador{loja};
  PoolBloqueante pool;
  PoolBloqueante poolCPU{1, 1};
  std::shared_ptr<const config::Config> cfg = [] {
    config::Config c;
    c.ExigirPareamento = false;
    return std::make_shared<const config::Config>(c);
  }();
  Contexto ctx{gerenciador, pool, [this] { return cfg; }, poolCPU};

  Resposta assinar(std::string corpo, bool excedeu = false) {
    auto req = requisicao("POST", "/assinar-hash", {}, std::move(corpo));
    req.corpoExcedeu = excedeu;
    return executar(handlerAssinarHash(ctx), std::move(req));
  }
  Resposta carregar(std::string corpo) {
    return executar(handlerCarregarA1(ctx),
                    requisicao("POST", "/certificados/a1", {}, std::move(corpo)));
  }
  // A store certificate whose signatures wait (a PIN dialog left open) until
  // loja->liberarAssinatura(); the body of a request to sign with it.
  std::string corpoA3Bloqueado() {
    auto chave = teste::gerarChave(teste::TipoChave::P256);
    auto x = teste::gerarCertificado(chave.get());
    const auto der = teste::der(x.get());
    loja->adicionar(der);
    loja->roteirizar({.assinatura = core::Bytes(64, 3)});
    loja->bloquearAssinatura();
    return R"({"certificado_id":")" + certutil::FingerprintID(der) + R"(","hash_base64":")" +
           core::base64(core::Bytes(32, 1)) + R"("})";
  }
  static std::string erro(const Resposta& r) { return r.corpo; }
  static std::string corpoErro(std::string_view msg) {
    return "{\"erro\":" + textoJson(msg) + "}\n";
  }

  // A loaded A1 certificate and its key.
  struct A1 {
    teste::Chave chave;
    teste::X509Ptr x509;
    std::string id;
  };
  // The certificate needs the key, so x509 starts null and is filled next; the PFX then packs both
  // and goes through the real load handler. A failed load is reported with EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  A1 carregarA1(teste::TipoChave tipo, std::string senha = "segredo-ação") {
    A1 a{teste::gerarChave(tipo), nullptr, {}};
    a.x509 = teste::gerarCertificado(a.chave.get());
    const auto pfx = teste::criarPFX(a.chave.get(), a.x509.get(), senha);
    const Resposta r = carregar(R"({"pfx_base64":")" + core::base64(pfx) + R"(","senha":)" +
                                textoJson(senha) + "}");
    EXPECT_EQ(r.status, 200u) << r.corpo;
    // Computed from the certificate's DER, not read from the response, so later requests also
    // check that the server derives the same id.
    a.id = certutil::FingerprintID(teste::der(a.x509.get()));
    return a;
  }
};

TEST_F(HandlersTest, StatusEListaVazia) {
  Resposta s = executar(handlerStatus(ctx.fonte), requisicao("GET", "/status"));
  EXPECT_EQ(s.status, 200u);
  EXPECT_EQ(s.corpo, "{\"exigir_pareamento\":false,\"status\":\"ativo\",\"versao\":\"1.0.0\"}\n");
  EXPECT_EQ(s.cabecalho("Content-Type"), "application/json; charset=utf-8");
  // A source that yields no configuration must still give an answer, with pairing reported as not
  // required.
  s = executar(handlerStatus([] { return nullptr; }), requisicao("GET", "/status"));
  EXPECT_THAT(s.corpo, StartsWith("{\"exigir_pareamento\":false,"));

  const Resposta l = executar(handlerCertificados(ctx), requisicao("GET", "/certificados"));
  EXPECT_EQ(l.status, 200u);
  EXPECT_EQ(l.corpo, "{\"certificados\":[]}\n");
}

// A 400 means the request itself was refused, a 422 that it was well formed but no such
// certificate was found. The id "x" can therefore serve in the hash cases: they fail before the
// lookup. The last case also shows that field names match in other letter case and that text after
// the JSON value is ignored.
TEST_F(HandlersTest, ValidacaoDoPedidoDeAssinatura) {
  const std::string id(64, 'a');
  // 32 bytes encode to 44 characters, the last one padding. Cutting to 43 leaves an incomplete
  // final group of four that starts at offset 40, the position named in the expected error.
  const std::string h32 = core::base64(core::Bytes(32, 7));
  const struct {
    const char* nome;
    std::string corpo;
    bool excedeu;
    unsigned status;
    std::string erro;  // prefix of the "erro" text
  } casos[] = {
      {"vazio", "", false, 400, "corpo da requisição inválido: EOF"},
      {"malformado", "{\"certificado_id\":", false, 400,
       "corpo da requisição inválido: unexpected EOF"},
      {"tipo errado", R"({"certificado_id":1})", false, 400,
       "corpo da requisição inválido: json: cannot unmarshal number"},
      {"objeto vazio", "{}", false, 400, "certificado_id e hash_base64 são obrigatórios"},
      {"null", "null", false, 400, "certificado_id e hash_base64 são obrigatórios"},
      {"sem hash", R"({"certificado_id":"x"})", false, 400,
       "certificado_id e hash_base64 são obrigatórios"},
      {"base64 sem padding",
       R"({"certificado_id":"x","hash_base64":")" + h32.substr(0, 43) + R"("})", false, 400,
       "hash_base64 não é base64 válido: illegal base64 data at input byte 40"},
      {"base64 ruim", R"({"certificado_id":"x","hash_base64":"YQ"})", false, 400,
       "hash_base64 não é base64 válido: illegal base64 data at input byte 0"},
      {"tamanho errado",
       R"({"certificado_id":"x","hash_base64":")" + h32 + R"(","algoritmo":"sha384"})", false, 400,
       "hash com tamanho incompatível com sha384: esperado 48 bytes, recebido 32"},
      {"algoritmo desconhecido",
       R"({"certificado_id":"x","hash_base64":")" + h32 + R"(","algoritmo":"SHA-256"})", false, 400,
       "algoritmo de hash não suportado: SHA-256"},
      {"cortado pelo limite", R"({"certificado_id":"x","hash_base64":"AAAA)", true, 400,
       "corpo da requisição inválido: http: request body too large"},
      {"valor inteiro antes do limite",
       R"({"certificado_id":")" + id + R"(","hash_base64":")" + h32 + R"("}   )", true, 422,
       "falha ao assinar: certificado não encontrado ou não está mais disponível"},
      {"desconhecido", R"({"CERTIFICADO_ID":")" + id + R"(","hash_base64":")" + h32 + R"("} lixo)",
       false, 422, "falha ao assinar: certificado não encontrado ou não está mais disponível"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    teste::CapturaDeErroPadrao log;
    const Resposta r = assinar(c.corpo, c.excedeu);
    const std::string linhas = log.terminar();
    EXPECT_EQ(r.status, c.status) << r.corpo;
    // textoJson returns quoted text; dropping its last character removes the closing quote, so the
    // expected message may be just the beginning of the real one.
    EXPECT_THAT(r.corpo, StartsWith("{\"erro\":" +
                                    textoJson(c.erro).substr(0, textoJson(c.erro).size() - 1)));
    EXPECT_THAT(linhas, HasSubstr("[WARN] " + c.erro)) << "every refusal leaves a WARN line";
  }
}

TEST_F(HandlersTest, AssinaturaA1EndToEnd) {
  const A1 a = carregarA1(teste::TipoChave::RSA2048);
  const core::Bytes digest = teste::resumo(signer::Hash::SHA256, "doc");
  teste::CapturaDeErroPadrao log;
  const Resposta r = assinar(R"({"certificado_id":")" + a.id + R"(","hash_base64":")" +
                             core::base64(digest) + R"(","algoritmo":"SHA256"})");
  const std::string linhas = log.terminar();
  ASSERT_EQ(r.status, 200u) << r.corpo;
  ASSERT_THAT(r.corpo, StartsWith("{\"assinatura_base64\":\""));
  // The opening text up to the value's first quote is 22 characters, and the closing quote, brace
  // and newline are 3; what lies between is the signature.
  const std::string b64 = r.corpo.substr(22, r.corpo.size() - 22 - 3);
  const auto assinatura = core::deBase64(b64).value();
  EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(a.chave.get(), nullptr);
  ASSERT_EQ(EVP_PKEY_verify_init(v), 1);
  EVP_PKEY_CTX_set_rsa_padding(v, RSA_PKCS1_PADDING);
  // The verification receives the digest, not "doc", so OpenSSL must be told it is SHA-256 to
  // compare it with the algorithm identifier inside the PKCS#1 v1.5 signature.
  EVP_PKEY_CTX_set_signature_md(v, EVP_sha256());
  EXPECT_EQ(EVP_PKEY_verify(v, assinatura.data(), assinatura.size(), digest.data(), digest.size()),
            1);
  EVP_PKEY_CTX_free(v);
  EXPECT_THAT(linhas, HasSubstr("[INFO] hash assinado com sucesso: certificado=" +
                                a.id.substr(0, 12) + " algoritmo=SHA256\n"));
  EXPECT_EQ(linhas.find(core::base64(digest)), std::string::npos) << "the digest is not logged";

  // Listed, then unloaded once.
  const Resposta l = executar(handlerCertificados(ctx), requisicao("GET", "/certificados"));
  EXPECT_THAT(l.corpo, HasSubstr("\"id\":\"" + a.id + "\",\"tipo\":\"A1\""));
  auto del = requisicao("DELETE", "/certificados/a1/" + a.id);
  // The route table would fill this from the path; the handler is called directly here, so the id
  // has to be set by hand. The same request is sent twice to show that the second removal finds
  // nothing.
  del.parametros = {a.id};
  EXPECT_EQ(executar(handlerDescarregarA1(ctx), del).corpo, "{\"removido\":true}\n");
  const Resposta de2 = executar(handlerDescarregarA1(ctx), del);
  EXPECT_EQ(de2.status, 404u);
  EXPECT_EQ(de2.corpo, "{\"removido\":false}\n");
}

TEST_F(HandlersTest, CarregarA1Falhas) {
  auto chave = teste::gerarChave(teste::TipoChave::P256);
  auto x = teste::gerarCertificado(chave.get());
  const std::string pfx = core::base64(teste::criarPFX(chave.get(), x.get(), "certa"));
  const struct {
    const char* nome;
    std::string corpo;
    unsigned status;
    std::string erro;
  } casos[] = {
      {"sem senha", R"({"pfx_base64":")" + pfx + R"(","senha":""})", 400,
       "pfx_base64 e senha são obrigatórios"},
      {"sem arquivo", R"({"senha":"x"})", 400, "pfx_base64 e senha são obrigatórios"},
      {"base64 ruim", R"({"pfx_base64":"@@@@","senha":"x"})", 400,
       "pfx_base64 não é base64 válido: illegal base64 data at input byte 0"},
      {"senha errada", R"({"pfx_base64":")" + pfx + R"(","senha":"errada"})", 422,
       "não foi possível abrir o certificado A1 (senha incorreta ou arquivo inválido): pkcs12: "
       "decryption "
       "password incorrect"},
      {"corpo vazio", "", 400, "corpo da requisição inválido: EOF"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    teste::CapturaDeErroPadrao log;
    const Resposta r = carregar(c.corpo);
    const std::string linhas = log.terminar();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.corpo, corpoErro(c.erro));
    EXPECT_EQ(linhas.find("errada"), std::string::npos) << "the password is never logged";
  }
  // The cases share one manager, so a single check after the loop covers them all: no refused load
  // may leave a certificate behind.
  EXPECT_TRUE(gerenciador.A1().Listar().empty());
}

TEST_F(HandlersTest, AssinaturaA3BloqueadaNaoPrendeOutrosPedidos) {
  const std::string corpo = corpoA3Bloqueado();

  // One I/O thread: the PIN-dialog wait must happen elsewhere for the status to be answered.
  boost::asio::io_context io;
  auto trabalho = boost::asio::make_work_guard(io);
  Resposta lenta, rapida;
  auto reqLenta = requisicao("POST", "/assinar-hash", {}, corpo);
  auto reqRapida = requisicao("GET", "/status");
  std::promise<void> statusRespondido;
  boost::asio::co_spawn(io, handlerAssinarHash(ctx)(reqLenta, lenta),
                        [&](std::exception_ptr) { trabalho.reset(); });
  std::jthread outro([&] {
    ASSERT_TRUE(loja->esperarAssinaturaBloqueada());
    boost::asio::co_spawn(io, handlerStatus(ctx.fonte)(reqRapida, rapida),
                          [&](std::exception_ptr) { statusRespondido.set_value(); });
    const bool respondeu = statusRespondido.get_future().wait_for(std::chrono::seconds(20)) ==
                           std::future_status::ready;
    EXPECT_TRUE(respondeu) << "the status waited for the token";
    loja->liberarAssinatura();
  });
  io.run();
  outro.join();
  EXPECT_EQ(rapida.status, 200u);
  EXPECT_EQ(lenta.status, 200u) << lenta.corpo;
}

// A page retrying while a PIN dialog is open holds blocking workers: past a
// bound it is told the agent is busy, and the listing is still answered.
TEST_F(HandlersTest, AssinaturasNaLojaAlemDoLimiteSaoRecusadas) {
  const std::string corpo = corpoA3Bloqueado();

  boost::asio::io_context io;
  auto trabalho = boost::asio::make_work_guard(io);
  std::vector<Requisicao> reqs;
  std::vector<Resposta> resps(kMaxAssinaturasNaLoja + 2);
  for (std::size_t i = 0; i < resps.size(); ++i) {
    reqs.push_back(requisicao("POST", "/assinar-hash", {}, corpo));
  }
  auto reqLista = requisicao("GET", "/certificados");
  Resposta lista;
  std::atomic<std::size_t> prontas = 0;
  const auto fim = [&](std::exception_ptr) {
    if (++prontas == resps.size() + 1) trabalho.reset();
  };
  for (std::size_t i = 0; i < kMaxAssinaturasNaLoja; ++i) {
    boost::asio::co_spawn(io, handlerAssinarHash(ctx)(reqs[i], resps[i]), fim);
  }
  std::jthread outro([&] {
    ASSERT_TRUE(loja->esperarAssinaturaBloqueada(kMaxAssinaturasNaLoja));
    std::promise<void> recusadas;
    boost::asio::post(io, [&] {
      for (std::size_t i = kMaxAssinaturasNaLoja; i < resps.size(); ++i) {
        boost::asio::co_spawn(io, handlerAssinarHash(ctx)(reqs[i], resps[i]), fim);
      }
      boost::asio::co_spawn(io, handlerCertificados(ctx)(reqLista, lista),
                            [&](std::exception_ptr e) {
                              fim(e);
                              recusadas.set_value();
                            });
    });
    const bool respondeu =
        recusadas.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(respondeu) << "the listing waited for the token";
    loja->liberarAssinatura();
  });
  io.run();
  outro.join();
  EXPECT_EQ(lista.status, 200u);
  for (std::size_t i = 0; i < resps.size(); ++i) {
    SCOPED_TRACE(i);
    if (i < kMaxAssinaturasNaLoja) {
      EXPECT_EQ(resps[i].status, 200u) << resps[i].corpo;
    } else {
      EXPECT_EQ(resps[i].status, 503u);
      EXPECT_EQ(resps[i].corpo, corpoErro(http::kMensagemOcupado));
      EXPECT_EQ(resps[i].cabecalho("Retry-After"), "1");
    }
  }
  // The bound counts what is in flight, not what has been.
  EXPECT_EQ(assinar(corpo).status, 200u);
}

}  // namespace
}  // namespace orvalis::server
