/*
 * Checks how errors are built, wrapped and passed up. Small helper functions fail on purpose so
 * that TRY can be seen both yielding a value and returning early. The other tests build errors
 * from a context, an errno value or OpenSSL's queue, and compare the message, kind and code.
 */
#include "core/erro.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace orvalis::core {
namespace {

Resultado<int> metade(int v) {
  if (v % 2 != 0) return falha("{} é ímpar", v);
  return v / 2;
}

// TRY returns the error from this function or yields the value. 12 gives 6 and then 3; 6 gives 3,
// and the second call fails with "3 é ímpar".
Resultado<int> quarto(int v) {
  const int m = TRY(metade(v));
  return TRY(metade(m));
}

Resultado<void> exige(bool ok) {
  if (!ok) return std::unexpected(Erro("recusado", TipoErro::NaoEncontrado));
  return {};
}

// The error crosses from Resultado<void> to Resultado<std::string>, so TRY must carry it over
// without the value type.
Resultado<std::string> encadeado(bool ok) {
  TRY(exige(ok));
  return std::string("feito");
}

TEST(Erro, EnvolverJuntaContextoECausaEGuardaACausa) {
  const Erro base("senha incorreta", TipoErro::NaoEncontrado, 13);
  const Erro meio = envolver("abrir PFX", base);
  const Erro topo = envolver("carregar A1", meio);
  EXPECT_EQ(topo.mensagem(), "carregar A1: abrir PFX: senha incorreta");
  ASSERT_NE(topo.causa(), nullptr);
  EXPECT_EQ(topo.causa()->mensagem(), "abrir PFX: senha incorreta");
  ASSERT_NE(topo.causa()->causa(), nullptr);
  EXPECT_EQ(topo.causa()->causa()->mensagem(), "senha incorreta");
  // The kind and the system code are found through the chain.
  EXPECT_EQ(topo.tipo(), TipoErro::NaoEncontrado);
  EXPECT_EQ(topo.codigo(), 13);
  EXPECT_EQ(fmt::format("{}", topo), topo.mensagem());
}

TEST(Erro, TryDevolveOErroOuOValor) {
  EXPECT_EQ(quarto(12).value(), 3);
  ASSERT_FALSE(quarto(6).has_value());
  EXPECT_EQ(quarto(6).error().mensagem(), "3 é ímpar");
  EXPECT_EQ(encadeado(true).value(), "feito");
  EXPECT_EQ(encadeado(false).error().tipo(), TipoErro::NaoEncontrado);
}

TEST(Erro, DeErrnoNomeiaOperacaoCaminhoEMotivo) {
  const Erro e = deErrno(ENOENT, "open", "/x/config.json");
  EXPECT_EQ(e.mensagem(), "open /x/config.json: no such file or directory");
  EXPECT_EQ(e.tipo(), TipoErro::NaoEncontrado);
  EXPECT_EQ(e.codigo(), ENOENT);
  // Without a path, the colon directly follows the operation.
  EXPECT_EQ(deErrno(EACCES, "getrandom").mensagem(), "getrandom: permission denied");
}

TEST(Erro, DeOpenSSLEsvaziaAFilaEDaOMotivo) {
  // A digest name OpenSSL does not know leaves a reason on the queue.
  EVP_MD* md = EVP_MD_fetch(nullptr, "nao-existe", nullptr);
  ASSERT_EQ(md, nullptr);
  const Erro e = deOpenSSL("buscar digest");
  EXPECT_TRUE(e.mensagem().starts_with("buscar digest: ")) << e.mensagem();
  // The queue must be left empty, or a later error on this thread would be given this one's
  // reason.
  EXPECT_EQ(ERR_peek_error(), 0u);
  // With nothing queued, the message is the context alone, with no colon.
  EXPECT_EQ(deOpenSSL("nada").mensagem(), "nada");
}

}  // namespace
}  // namespace orvalis::core
