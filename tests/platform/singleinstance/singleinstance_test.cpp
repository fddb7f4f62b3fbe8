#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "comum/pasta_temporaria.hpp"
#include "platform/singleinstance/singleinstance.hpp"

namespace orvalis::teste {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The system's guard, which the tests of the back end exercise.
[[maybe_unused]] platform::singleinstance::Api& sistema() {
  return platform::singleinstance::DoSistema();
}

#ifndef _WIN32
// The Linux back end: a lock file in the session folder, held across fork.
// The Windows one (a named mutex) runs in tests/windows/escritorio_teste.cpp.
constexpr std::string_view kNome = "OrvalisAssinador.InstanciaUnica";

// Each test gets a session folder of its own.
class Guarda : public ::testing::Test {
 protected:
  PastaTemporaria sessao;
  VariavelDeAmbiente runtime{"XDG_RUNTIME_DIR", sessao.caminho()};
};

// Takes the guard in a child process and keeps it until the child is killed.
pid_t filhoComAGuarda() {
  int canal[2];
  EXPECT_EQ(::pipe(canal), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(canal[0]);
    const auto r = sistema().TomarGuarda(kNome);
    const char c = (r && *r == platform::singleinstance::Guarda::Tomada) ? 'T' : 'F';
    (void)!::write(canal[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(canal[1]);
  char c = 0;
  EXPECT_EQ(::read(canal[0], &c, 1), 1);
  ::close(canal[0]);
  EXPECT_EQ(c, 'T');
  return pid;
}

void matar(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(Guarda, UmaPorSessaoEOutraSessaoNaoEBloqueada) {
  const pid_t outro = filhoComAGuarda();
  auto r = sistema().TomarGuarda(kNome);
  ASSERT_TRUE(r) << r.error().mensagem();
  EXPECT_EQ(*r, platform::singleinstance::Guarda::OutraInstancia);
  {
    PastaTemporaria outraSessao;
    VariavelDeAmbiente v("XDG_RUNTIME_DIR", outraSessao.caminho());
    r = sistema().TomarGuarda(kNome);
    ASSERT_TRUE(r) << r.error().mensagem();
    EXPECT_EQ(*r, platform::singleinstance::Guarda::Tomada);
  }
  matar(outro);
  struct stat st {};
  ASSERT_EQ(::stat((sessao / kNome).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Guarda, ProcessoMortoNaoBloqueiaAProxima) {
  matar(filhoComAGuarda());
  const auto r = sistema().TomarGuarda(kNome);
  ASSERT_TRUE(r) << r.error().mensagem();
  EXPECT_EQ(*r, platform::singleinstance::Guarda::Tomada);
}

TEST_F(Guarda, ProgramaIniciadoNaoHerdaAGuarda) {
  // The child takes the guard and becomes another program, as the
  // self-update's new process does; the guard must go with the old one.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!sistema().TomarGuarda(kNome)) ::_exit(1);
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(1);
  }
  std::optional<platform::singleinstance::Guarda> g;
  for (int i = 0; i < 500; ++i) {
    // Until the child has exec'd, it may still hold it.
    auto r = sistema().TomarGuarda(kNome);
    ASSERT_TRUE(r) << r.error().mensagem();
    g = *r;
    if (g == platform::singleinstance::Guarda::Tomada) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(g, platform::singleinstance::Guarda::Tomada);
  matar(pid);
}

TEST(GuardaSemPastaDeSessao, ArquivoPorUsuarioNaPastaTemporaria) {
  PastaTemporaria tmp;
  VariavelDeAmbiente sem("XDG_RUNTIME_DIR", std::nullopt);
  VariavelDeAmbiente t("TMPDIR", tmp.caminho());
  const std::string arquivo = tmp / (std::string(kNome) + "-" + std::to_string(::getuid()));

  auto r = sistema().TomarGuarda(kNome);
  ASSERT_TRUE(r) << r.error().mensagem();
  EXPECT_EQ(*r, platform::singleinstance::Guarda::Tomada);
  EXPECT_TRUE(std::filesystem::is_regular_file(arquivo));
}

TEST(GuardaSemPastaDeSessao, LigacaoPlantadaOuArquivoDeOutroUsuarioERecusado) {
  PastaTemporaria tmp;
  VariavelDeAmbiente sem("XDG_RUNTIME_DIR", std::nullopt);
  VariavelDeAmbiente t("TMPDIR", tmp.caminho());
  const std::string arquivo = tmp / (std::string(kNome) + "-" + std::to_string(::getuid()));
  const std::string alvo = tmp / "alvo";
  { std::ofstream(alvo) << "não é da guarda"; }

  ASSERT_EQ(::symlink(alvo.c_str(), arquivo.c_str()), 0);
  auto r = sistema().TomarGuarda(kNome);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().mensagem(), HasSubstr(arquivo));
  EXPECT_EQ(lerTudo(alvo), "não é da guarda");

  // A hard link to a file of the user's, which another user could hold a lock on.
  ASSERT_EQ(::unlink(arquivo.c_str()), 0);
  ASSERT_EQ(::link(alvo.c_str(), arquivo.c_str()), 0);
  r = sistema().TomarGuarda(kNome);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().mensagem(), HasSubstr("tem outro nome no sistema de arquivos"));

  if (::getuid() != 0) GTEST_SKIP() << "giving the file to another user needs root";
  ASSERT_EQ(::unlink(arquivo.c_str()), 0);
  { std::ofstream(arquivo) << ""; }
  ASSERT_EQ(::chown(arquivo.c_str(), 65534, 65534), 0);
  r = sistema().TomarGuarda(kNome);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().mensagem(), HasSubstr("pertence a outro usuário (id 65534)"));
}

TEST(EsperaPeloProcesso, TerminouNaoExisteOuAindaRoda) {
  const pid_t breve = ::fork();
  if (breve == 0) {
    ::usleep(200'000);
    ::_exit(0);
  }
  EXPECT_TRUE(sistema().EsperarFimDoProcesso(static_cast<std::uint32_t>(breve), 20s));
  ::waitpid(breve, nullptr, 0);
  EXPECT_TRUE(sistema().EsperarFimDoProcesso(static_cast<std::uint32_t>(breve), 1s))
      << "a process that is gone";

  const pid_t longo = ::fork();
  if (longo == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_FALSE(sistema().EsperarFimDoProcesso(static_cast<std::uint32_t>(longo), 50ms));
  matar(longo);
}

#endif

}  // namespace
}  // namespace orvalis::teste
