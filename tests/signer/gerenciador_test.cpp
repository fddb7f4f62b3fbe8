#include "signer/gerenciador.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "comum/certificados.hpp"
#include "comum/resumo.hpp"
#include "fakes/certstore_falso.hpp"
#include "signer/pkcs12.hpp"

namespace orvalis::signer {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(Algoritmos, NomesETamanhos) {
  const struct {
    const char* nome;
    std::size_t tamanho;
    const char* erro;  // "" when accepted with that length
  } casos[] = {
      {"", 32, ""},
      {"sha256", 32, ""},
      {"SHA256", 32, ""},
      {"sha384", 48, ""},
      {"SHA384", 48, ""},
      {"sha512", 64, ""},
      {"SHA512", 64, ""},
      {"", 48, "hash com tamanho incompatível com : esperado 32 bytes, recebido 48"},
      {"SHA384", 32, "hash com tamanho incompatível com SHA384: esperado 48 bytes, recebido 32"},
      {"sha512", 0, "hash com tamanho incompatível com sha512: esperado 64 bytes, recebido 0"},
      {"Sha256", 32, "algoritmo de hash não suportado: Sha256"},
      {"SHA-256", 32, "algoritmo de hash não suportado: SHA-256"},
      {" sha256", 32, "algoritmo de hash não suportado:  sha256"},
      {"sha1", 20, "algoritmo de hash não suportado: sha1"},
  };
  for (const auto& c : casos) {
    const auto r = ValidarTamanhoHash(core::Bytes(c.tamanho), c.nome);
    if (*c.erro == '\0') {
      EXPECT_TRUE(r.has_value()) << c.nome << ": " << r.error().mensagem();
    } else {
      ASSERT_FALSE(r.has_value()) << c.nome;
      EXPECT_EQ(r.error().mensagem(), c.erro);
    }
  }
}

class GerenciadorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { carregarProvedoresOpenSSL(); }

  std::shared_ptr<teste::CertStoreFalso> loja = std::make_shared<teste::CertStoreFalso>();
  Gerenciador g{loja};

  struct Certificado {
    teste::Chave chave;
    teste::X509Ptr x509;
    core::Bytes der;
    std::string id;
  };
  static Certificado novo(teste::TipoChave tipo, std::string titular, EVP_PKEY* emissor = nullptr) {
    Certificado c;
    c.chave = teste::gerarChave(tipo);
    teste::OpcoesCertificado o;
    o.titular = std::move(titular);
    o.chaveEmissor = emissor;
    c.x509 = teste::gerarCertificado(c.chave.get(), o);
    c.der = teste::der(c.x509.get());
    c.id = certutil::FingerprintID(c.der);
    return c;
  }
  std::string carregarA1(const Certificado& c) {
    auto info = g.CarregarA1(teste::criarPFX(c.chave.get(), c.x509.get(), "senha"), "senha");
    EXPECT_TRUE(info.has_value()) << info.error().mensagem();
    return info->ID;
  }
};

TEST_F(GerenciadorTest, ListarTrazOStoreDepoisOsA1) {
  EXPECT_TRUE(g.Listar()->empty()) << "no token and no A1";

  const auto a = novo(teste::TipoChave::P256, "A3 UM:11111111111");
  const auto b = novo(teste::TipoChave::P256, "A3 DOIS:22222222222");
  const auto c = novo(teste::TipoChave::P256, "A1:33333333333");
  loja->adicionar(a.der);
  loja->adicionar(b.der);
  carregarA1(c);
  carregarA1(a);  // the same certificate as a store one: listed twice

  const auto lista = g.Listar().value();
  std::vector<std::pair<std::string, std::string>> vistos;
  for (const auto& i : lista) vistos.emplace_back(i.Tipo, i.Titular);
  ASSERT_EQ(lista.size(), 4u);
  EXPECT_EQ(vistos[0], (std::pair<std::string, std::string>{"A3", "A3 UM:11111111111"}));
  EXPECT_EQ(vistos[1], (std::pair<std::string, std::string>{"A3", "A3 DOIS:22222222222"}));
  EXPECT_EQ(lista[0].ID, a.id);
  EXPECT_EQ(std::count_if(lista.begin(), lista.end(), [&](auto& i) { return i.ID == a.id; }), 2);
  EXPECT_TRUE(loja->tudoLiberado());

  // A store that cannot be opened leaves the A1 sessions, and no error.
  loja->falharAbertura(5, "Acesso negado.");
  const auto soA1 = g.Listar().value();
  ASSERT_EQ(soA1.size(), 2u);
  for (const auto& i : soA1) EXPECT_EQ(i.Tipo, "A1");

  g.Encerrar();
  EXPECT_TRUE(g.Listar()->empty());
}

TEST_F(GerenciadorTest, AlgoritmoRecusadoAntesDeProcurarOCertificado) {
  const auto a = novo(teste::TipoChave::P256, "A3:11111111111");
  loja->adicionar(a.der);
  for (const char* nome : {"Sha256", "SHA-256", "md5"}) {
    const auto r = g.AssinarHash(a.id, core::Bytes(32), nome);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().mensagem(), std::string("algoritmo de hash não suportado: ") + nome);
  }
  EXPECT_TRUE(loja->nomesAbertos().empty()) << "no store opened, so no PIN prompt";
}

TEST_F(GerenciadorTest, A1TemPrecedenciaSobreOStore) {
  const auto a = novo(teste::TipoChave::RSA2048, "AMBOS:11111111111");
  loja->adicionar(a.der);
  carregarA1(a);
  const auto digest = teste::resumo(Hash::SHA256, "documento");
  const auto assinatura = g.AssinarHash(a.id, digest, "sha256");
  ASSERT_TRUE(assinatura.has_value()) << assinatura.error().mensagem();
  EXPECT_TRUE(loja->chamadasAdquirir().empty());
  EXPECT_TRUE(loja->nomesAbertos().empty());

  // PKCS #1 v1.5 over the DigestInfo, verified by OpenSSL, and deterministic.
  EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(a.chave.get(), nullptr);
  ASSERT_EQ(EVP_PKEY_verify_init(v), 1);
  EVP_PKEY_CTX_set_rsa_padding(v, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(v, EVP_sha256());
  EXPECT_EQ(
      EVP_PKEY_verify(v, assinatura->data(), assinatura->size(), digest.data(), digest.size()), 1);
  EVP_PKEY_CTX_free(v);
  EXPECT_EQ(g.AssinarHash(a.id, digest, "").value(), *assinatura);
}

TEST_F(GerenciadorTest, CaminhosDoA3) {
  const auto a = novo(teste::TipoChave::P256, "TOKEN:11111111111");
  const auto digest = teste::resumo(Hash::SHA384, "x");
  const core::Bytes bruta(64, 0x11);
  using Loja = teste::CertStoreFalso;

  const struct {
    const char* nome;
    std::function<void(Loja&)> preparar;
    std::string id;
    std::string resultado;  // the error, or "" for success
  } casos[] = {
      {"sucesso", [&](Loja& l) { l.roteirizar({.assinatura = bruta}); }, a.id, ""},
      {"não encontrado", [](Loja&) {}, std::string(64, '0'),
       "certificado não encontrado ou não está mais disponível"},
      {"chave inacessível",
       [](Loja& l) { l.falharChave(0, 0x8010000C, "O cartão não está presente."); }, a.id,
       "obter signer A3 (token conectado? PIN cancelado?): acessar chave privada do certificado no "
       "token (PIN cancelado ou token removido?): O cartão não está presente."},
      {"token recusa",
       [&](Loja& l) { l.roteirizar({.statusAssinatura = 0x8010006E, .assinatura = bruta}); }, a.id,
       "operação de assinatura recusada pelo token/certificado: token/certificado recusou a "
       "assinatura (NCryptSignHash 0x8010006E)"},
      {"store fechado", [](Loja& l) { l.falharAbertura(5, "Acesso negado."); }, a.id,
       "abrir certificate store \"MY\" do Windows: Acesso negado."},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    auto l = std::make_shared<Loja>();
    l->adicionar(a.der);
    c.preparar(*l);
    Gerenciador ger{l};
    const auto r = ger.AssinarHash(c.id, digest, "SHA384");
    if (c.resultado.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().mensagem();
      EXPECT_EQ(*r, ecdsaBrutaParaDER(bruta).value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().mensagem(), c.resultado);
    }
    EXPECT_TRUE(l->tudoLiberado()) << "the A3 identity is closed on every way out";
  }
}

TEST_F(GerenciadorTest, FalhasDoSignerA1) {
  const auto emissor = teste::gerarChave(teste::TipoChave::P256);
  const auto x = novo(teste::TipoChave::X25519, "TROCA DE CHAVES:11111111111", emissor.get());
  const auto e = novo(teste::TipoChave::Ed25519, "EDWARDS:22222222222");
  carregarA1(x);
  carregarA1(e);

  const auto rx = g.AssinarHash(x.id, core::Bytes(32), "");
  ASSERT_FALSE(rx.has_value());
  EXPECT_THAT(rx.error().mensagem(),
              StartsWith("obter signer A1: a chave privada do certificado A1 não pode assinar"));

  const auto re = g.AssinarHash(e.id, core::Bytes(32), "sha256");
  ASSERT_FALSE(re.has_value());
  EXPECT_THAT(re.error().mensagem(),
              StartsWith("operação de assinatura recusada pelo token/certificado: "));
  EXPECT_EQ(g.AssinarHash(e.id, teste::resumo(Hash::SHA512, "abc"), "sha512")->size(), 64u);
}

// What the server asks before signing on an I/O thread: only A1 sessions
// with cheap keys (the kinds are covered with the A1 store).
TEST_F(GerenciadorTest, AssinaturaA1BarataSoParaSessoesA1DeChaveBarata) {
  const auto barata = novo(teste::TipoChave::P256, "P256:11111111111");
  const auto cara = novo(teste::TipoChave::P384, "P384:22222222222");
  const auto token = novo(teste::TipoChave::P256, "A3:33333333333");
  loja->adicionar(token.der);
  carregarA1(barata);
  carregarA1(cara);
  const auto imediata = [&](const std::string& id) {
    const auto plano = g.PlanejarAssinatura(id, core::Bytes(32), "");
    return plano && plano->Onde() == Execucao::Imediata;
  };

  EXPECT_TRUE(imediata(barata.id));
  EXPECT_FALSE(imediata(cara.id));
  EXPECT_FALSE(imediata(token.id)) << "an A3 certificate never runs on an I/O thread";
  EXPECT_FALSE(imediata(std::string(64, '0')));
  EXPECT_TRUE(loja->nomesAbertos().empty()) << "the store is not consulted";

  ASSERT_TRUE(g.DescarregarA1(barata.id));
  EXPECT_FALSE(imediata(barata.id));
}

// Whether an EC signature of `digest` verifies with `chave`.
bool confere(EVP_PKEY* chave, const core::Bytes& assinatura, const core::Bytes& digest) {
  EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(chave, nullptr);
  const bool ok =
      EVP_PKEY_verify_init(v) == 1 &&
      EVP_PKEY_verify(v, assinatura.data(), assinatura.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(v);
  return ok;
}

// The one question the server asks before a signature: where it runs, or
// why it cannot. Planning never opens the store (it runs on an I/O thread);
// the plan then signs with the key it names.
TEST_F(GerenciadorTest, PlanejarAssinaturaDizOndeElaRoda) {
  const auto barata = novo(teste::TipoChave::P256, "P256:11111111111");
  const auto cara = novo(teste::TipoChave::P384, "P384:22222222222");
  const auto token = novo(teste::TipoChave::P256, "A3:33333333333");
  const auto ambos = novo(teste::TipoChave::P256, "AMBOS:44444444444");
  loja->adicionar(token.der);
  loja->adicionar(ambos.der);
  const core::Bytes bruta(64, 0x22);
  loja->roteirizar({.assinatura = bruta});
  carregarA1(barata);
  carregarA1(cara);
  carregarA1(ambos);
  const auto sha256 = teste::resumo(Hash::SHA256, "documento");

  const struct {
    const char* nome;
    std::string id;
    core::Bytes digest;
    const char* algoritmo;
    std::optional<Execucao> onde;  // nullopt: refused with `erro`
    EVP_PKEY* chave;               // whose A1 key signs; null for the store's
    std::string erro;              // the plan's or the signature's; "" for success
  } casos[] = {
      {"A1 de chave barata", barata.id, sha256, "sha256", Execucao::Imediata, barata.chave.get(),
       ""},
      {"A1 de chave cara", cara.id, sha256, "", Execucao::CPU, cara.chave.get(), ""},
      {"A3", token.id, sha256, "SHA256", Execucao::Bloqueante, nullptr, ""},
      {"A1 antes do A3", ambos.id, sha256, "sha256", Execucao::Imediata, ambos.chave.get(), ""},
      {"desconhecido", std::string(64, '0'), sha256, "sha256", Execucao::Bloqueante, nullptr,
       "certificado não encontrado ou não está mais disponível"},
      {"algoritmo desconhecido", barata.id, sha256, "SHA-256", std::nullopt, nullptr,
       "algoritmo de hash não suportado: SHA-256"},
      {"algoritmo desconhecido de um A3", token.id, sha256, "md5", std::nullopt, nullptr,
       "algoritmo de hash não suportado: md5"},
      {"tamanho errado", cara.id, sha256, "sha384", std::nullopt, nullptr,
       "hash com tamanho incompatível com sha384: esperado 48 bytes, recebido 32"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    const auto abertos = loja->nomesAbertos().size();
    auto plano = g.PlanejarAssinatura(c.id, c.digest, c.algoritmo);
    EXPECT_EQ(loja->nomesAbertos().size(), abertos) << "planning never opens the store";
    if (!c.onde) {
      ASSERT_FALSE(plano.has_value());
      EXPECT_EQ(plano.error().mensagem(), c.erro);
      continue;
    }
    ASSERT_TRUE(plano.has_value()) << plano.error().mensagem();
    EXPECT_EQ(plano->Onde(), *c.onde);
    const auto adquiridas = loja->chamadasAdquirir().size();
    const auto r = plano->Assinar();
    if (!c.erro.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().mensagem(), c.erro);
    } else if (c.chave != nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().mensagem();
      EXPECT_TRUE(confere(c.chave, *r, c.digest));
      EXPECT_EQ(loja->chamadasAdquirir().size(), adquiridas) << "an A1 key never asks the store";
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().mensagem();
      EXPECT_EQ(*r, ecdsaBrutaParaDER(bruta).value());
    }
  }
  EXPECT_TRUE(loja->tudoLiberado());
}

// A plan keeps what its one look-up in the A1 store found: a session loaded
// or unloaded before it runs does not change which key signs.
TEST_F(GerenciadorTest, PlanoNaoProcuraDeNovoNoArmazenamentoA1) {
  const auto token = novo(teste::TipoChave::P256, "A3:11111111111");
  const auto cara = novo(teste::TipoChave::P384, "P384:22222222222");
  loja->adicionar(token.der);
  const core::Bytes bruta(64, 0x33);
  loja->roteirizar({.assinatura = bruta});
  carregarA1(cara);
  const auto digest = teste::resumo(Hash::SHA256, "documento");

  auto naLoja = g.PlanejarAssinatura(token.id, digest, "sha256").value();
  auto naCPU = g.PlanejarAssinatura(cara.id, digest, "sha256").value();
  ASSERT_EQ(naLoja.Onde(), Execucao::Bloqueante);
  ASSERT_EQ(naCPU.Onde(), Execucao::CPU);
  carregarA1(token);
  ASSERT_TRUE(g.DescarregarA1(cara.id));

  EXPECT_EQ(naLoja.Assinar().value(), ecdsaBrutaParaDER(bruta).value());
  EXPECT_EQ(loja->chamadasAdquirir().size(), 1u) << "signed by the store's key";
  const auto a1 = naCPU.Assinar();
  ASSERT_TRUE(a1.has_value()) << a1.error().mensagem();
  EXPECT_TRUE(confere(cara.chave.get(), *a1, digest)) << "signed by the unloaded session's key";
  EXPECT_EQ(loja->chamadasAdquirir().size(), 1u);

  // A new question finds what the store holds now.
  const auto outra = g.AssinarHash(token.id, digest, "sha256");
  ASSERT_TRUE(outra.has_value()) << outra.error().mensagem();
  EXPECT_TRUE(confere(token.chave.get(), *outra, digest));
  EXPECT_EQ(loja->chamadasAdquirir().size(), 1u);
  EXPECT_TRUE(loja->tudoLiberado());
}

TEST_F(GerenciadorTest, EcdsaA1EDeterministico) {
  const auto a = novo(teste::TipoChave::P384, "EC:11111111111");
  carregarA1(a);
  const auto digest = teste::resumo(Hash::SHA384, "documento");
  const auto s1 = g.AssinarHash(a.id, digest, "sha384").value();
  const auto s2 = g.AssinarHash(a.id, digest, "sha384").value();
  EXPECT_EQ(s1, s2);
  EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(a.chave.get(), nullptr);
  ASSERT_EQ(EVP_PKEY_verify_init(v), 1);
  EXPECT_EQ(EVP_PKEY_verify(v, s1.data(), s1.size(), digest.data(), digest.size()), 1);
  EVP_PKEY_CTX_free(v);
}

}  // namespace
}  // namespace orvalis::signer
