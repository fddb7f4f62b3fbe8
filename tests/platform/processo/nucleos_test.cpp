#include "platform/processo/nucleos.hpp"

#include <sched.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "comum/pasta_temporaria.hpp"

namespace orvalis::platform {
namespace {

struct Arquivo {
  std::string caminho;  // under the fake cgroup mount
  std::string texto;
};

struct Caso {
  const char* nome;
  std::vector<Arquivo> arvore;
  const char* procSelfCgroup;
  std::optional<unsigned> esperado;
};

void PrintTo(const Caso& c, std::ostream* os) { *os << c.nome; }

class CotaDoCgroupTest : public ::testing::TestWithParam<Caso> {};

TEST_P(CotaDoCgroupTest, LeACotaDaHierarquia) {
  const Caso& c = GetParam();
  teste::PastaTemporaria raiz;
  std::filesystem::create_directories(raiz.caminho() + "/mnt");
  for (const auto& a : c.arvore) {
    const std::filesystem::path p = raiz.caminho() + "/mnt/" + a.caminho;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << a.texto;
  }
  EXPECT_EQ(internal::cotaDoCgroup(raiz.caminho() + "/mnt", c.procSelfCgroup), c.esperado);
}

INSTANTIATE_TEST_SUITE_P(
    Casos, CotaDoCgroupTest,
    ::testing::Values(
        Caso{"v2SemCota",
             {{"user.slice/a/cpu.max", "max 100000\n"}},
             "0::/user.slice/a\n",
             std::nullopt},
        Caso{"v2DuasCPUs", {{"ci/cpu.max", "200000 100000\n"}}, "0::/ci\n", 2u},
        Caso{"v2ArredondaParaCima", {{"ci/cpu.max", "150000 100000\n"}}, "0::/ci\n", 2u},
        Caso{"v2MenosDeUmaCPUContaUma", {{"ci/cpu.max", "20000 100000\n"}}, "0::/ci\n", 1u},
        // A parent's quota binds its children.
        Caso{"v2AncestralMenor",
             {{"pai/cpu.max", "100000 100000\n"}, {"pai/filho/cpu.max", "800000 100000\n"}},
             "0::/pai/filho\n",
             1u},
        // A container's namespace shows its own cgroup as the mount's top.
        Caso{"v2CaminhoDoHospedeiro",
             {{"cpu.max", "300000 100000\n"}},
             "0::/system.slice/docker-1.scope\n",
             3u},
        Caso{"v2Raiz", {{"cpu.max", "400000 100000\n"}}, "0::/\n", 4u},
        Caso{"v2ForaDaMontagem", {{"cpu.max", "200000 100000\n"}}, "0::/../../../etc\n", 2u},
        Caso{"v2Ilegivel", {{"ci/cpu.max", "muito 100000\n"}}, "0::/ci\n", std::nullopt},
        Caso{
            "v1Cota",
            {{"docker/x/cpu.cfs_quota_us", "250000\n"}, {"docker/x/cpu.cfs_period_us", "100000\n"}},
            "12:memory:/docker/x\n4:cpu,cpuacct:/docker/x\n0::/docker/x\n",
            3u},
        Caso{"v1SemCota",
             {{"docker/x/cpu.cfs_quota_us", "-1\n"}, {"docker/x/cpu.cfs_period_us", "100000\n"}},
             "4:cpuacct,cpu:/docker/x\n",
             std::nullopt},
        Caso{"semLinhas", {}, "", std::nullopt}),
    [](const ::testing::TestParamInfo<Caso>& p) { return std::string(p.param.nome); });

TEST(NucleosDisponiveisTest, SegueAAfinidade) {
  unsigned todos = 0, um = 0;
  // Affinity is per thread: the narrowed one is a thread of its own.
  std::thread([&] {
    todos = NucleosDisponiveis();
    cpu_set_t conjunto;
    CPU_ZERO(&conjunto);
    ASSERT_EQ(sched_getaffinity(0, sizeof conjunto, &conjunto), 0);
    int primeira = 0;
    while (!CPU_ISSET(primeira, &conjunto)) ++primeira;
    CPU_ZERO(&conjunto);
    CPU_SET(primeira, &conjunto);
    ASSERT_EQ(sched_setaffinity(0, sizeof conjunto, &conjunto), 0);
    um = NucleosDisponiveis();
  }).join();
  EXPECT_GE(todos, 1u);
  EXPECT_LE(todos, std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(um, 1u);
}

}  // namespace
}  // namespace orvalis::platform
