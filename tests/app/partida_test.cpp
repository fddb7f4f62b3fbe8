#include "app/partida.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "comum/captura.hpp"
#include "fakes/autostart_falso.hpp"
#include "fakes/singleinstance_falso.hpp"

namespace orvalis::app {
namespace {

using ::testing::HasSubstr;

// The single-instance rule over scripted outcomes.
TEST(GarantirInstanciaUnica, ResultadosDaGuarda) {
  teste::GuardaFalsa a(platform::singleinstance::Guarda::Tomada);
  EXPECT_TRUE(GarantirInstanciaUnica(std::nullopt, a));
  EXPECT_THAT(a.chamadas(), ::testing::ElementsAre("tomar OrvalisAssinador.InstanciaUnica"));

  teste::GuardaFalsa b(platform::singleinstance::Guarda::OutraInstancia);
  EXPECT_FALSE(GarantirInstanciaUnica(std::nullopt, b));

  // A guard that cannot be taken never keeps the agent from starting.
  teste::GuardaFalsa c(core::falha("open /run/user/1000/x: permissão negada"));
  teste::CapturaDeErroPadrao captura;
  EXPECT_TRUE(GarantirInstanciaUnica(std::nullopt, c));
  EXPECT_THAT(captura.terminar(),
              HasSubstr("[WARN] guarda de instância única indisponível: open /run/user/1000/x: "
                        "permissão negada\n"));
}

TEST(GarantirInstanciaUnica, SucessorEsperaOPredecessorAntesDeDecidir) {
  teste::GuardaFalsa a(platform::singleinstance::Guarda::Tomada);
  EXPECT_TRUE(GarantirInstanciaUnica(4321u, a));
  EXPECT_THAT(a.chamadas(), ::testing::ElementsAre("esperar 4321 10000",
                                                   "tomar OrvalisAssinador.InstanciaUnica"));

  // A predecessor that does not end in time: the guard decides, with a line.
  teste::GuardaFalsa b(platform::singleinstance::Guarda::OutraInstancia, false);
  teste::CapturaDeErroPadrao captura;
  EXPECT_FALSE(GarantirInstanciaUnica(4321u, b));
  EXPECT_THAT(captura.terminar(),
              HasSubstr("[WARN] a versão anterior do agente (processo 4321) ainda não terminou\n"));
}

TEST(AlinharInicioAutomatico, ORegistroSegueAConfiguracao) {
  const struct {
    bool desejado, registrado;
    bool falha;
    int habilitacoes, desabilitacoes;
  } casos[] = {
      {true, true, false, 0, 0},  {false, false, false, 0, 0}, {true, false, false, 1, 0},
      {false, true, false, 0, 1}, {true, false, true, 1, 0},   {false, true, true, 0, 1},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(::testing::Message() << "desejado=" << c.desejado << " registrado=" << c.registrado
                                      << " falha=" << c.falha);
    teste::AutostartFalso registro(c.registrado);
    if (c.falha) {
      registro.falharHabilitar("x");
      registro.falharDesabilitar("y");
    }
    AlinharInicioAutomatico(c.desejado, registro);
    EXPECT_EQ(registro.limpezas(), 1) << "a crash's leftovers go whatever the registration";
    EXPECT_EQ(registro.habilitacoes(), c.habilitacoes);
    EXPECT_EQ(registro.desabilitacoes(), c.desabilitacoes);
    EXPECT_EQ(registro.registrado(), c.falha ? c.registrado : c.desejado);
  }
}

}  // namespace
}  // namespace orvalis::app
