#include "platform/certstore/pkcs11/pinentry.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "comum/pasta_temporaria.hpp"

extern char** environ;

namespace orvalis::platform::pin {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// A pinentry that follows the script in cenario.json beside it and appends
// to registro.jsonl, one JSON line each: how it was started (pid, argv, its
// raw command line and environment), then every line it received. Lines of
// the script are sent as they are, "{desc}" replaced by SETDESC's argument,
// except for these: __morrer__ exits at once, __ler__ reads and records one
// line, __surdo__ shuts its socket for reading, __dormir__ sleeps for an hour.
constexpr const char* kFalso = R"py(#!/usr/bin/python3
import json, os, socket, sys, time
aqui = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(aqui, "cenario.json")) as f:
    cenario = json.load(f)
registro = open(os.path.join(aqui, "registro.jsonl"), "a")
def anotar(**campos):
    campos["pid"] = os.getpid()
    registro.write(json.dumps(campos) + "\n")
    registro.flush()
def bruto(caminho):
    with open(caminho, "rb") as f:
        return f.read().decode("utf-8", "replace")
anotar(argv=sys.argv, cmdline=bruto("/proc/self/cmdline"), environ=bruto("/proc/self/environ"))
entrada = open(0, "rb")
def ler():
    return entrada.readline().rstrip(b"\n").decode("utf-8", "replace")
guardado = []
def executar(linhas, desc):
    for l in linhas:
        if l == "__morrer__":
            os._exit(0)
        elif l == "__ler__":
            anotar(comando=ler())
        elif l == "__surdo__":
            s = socket.socket(fileno=os.dup(0))
            s.shutdown(socket.SHUT_RD)
            guardado.append(s)
        elif l == "__dormir__":
            time.sleep(3600)
        else:
            os.write(1, (l.replace("{desc}", desc) + "\n").encode())
executar(cenario.get("saudacao", ["OK Pleased to meet you"]), "")
desc = ""
while True:
    linha = ler()
    if not linha:
        break
    anotar(comando=linha)
    verbo = linha.split(" ", 1)[0]
    if verbo == "SETDESC":
        desc = linha[len("SETDESC "):]
    padrao = ["OK closing connection"] if verbo == "BYE" else ["OK"]
    executar(cenario.get("respostas", {}).get(verbo, padrao), desc)
    if verbo == "BYE":
        break
)py";

constexpr std::size_t kLeitura = 4096;

struct Inicio {
  int pid;
  std::vector<std::string> argv;
  std::string cmdline;
  std::string environ;
};

std::string texto(const Pin& pin) {
  const auto b = pin.bytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The fake first on PATH, a display to show it on, and the agent's reading
// area, which the checks after each call find wiped.
class PinentryTest : public ::testing::Test {
 protected:
  PinentryTest()
      : bin_(pasta_ / "bin"),
        path_("PATH", bin_ + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")),
        display_("DISPLAY", ":99"),
        wayland_("WAYLAND_DISPLAY", std::nullopt) {
    std::filesystem::create_directory(bin_);
    teste::gravarTudo(bin_ + "/pinentry", kFalso);
    ::chmod((bin_ + "/pinentry").c_str(), 0755);
    cenario(R"({"respostas": {"GETPIN": ["D 1234", "OK"]}})");
  }

  void cenario(const std::string& roteiro) { teste::gravarTudo(bin_ + "/cenario.json", roteiro); }

  core::Resultado<Pin> pedir(const Pedido& pedido) {
    leitura_.assign(kLeitura, 0);
    return internal::pedirLendoEm(pedido, leitura_);
  }

  std::vector<json> registro() const {
    std::vector<json> r;
    std::istringstream linhas(teste::lerTudo(bin_ + "/registro.jsonl"));
    for (std::string l; std::getline(linhas, l);) r.push_back(json::parse(l));
    return r;
  }

  std::vector<Inicio> inicios() const {
    std::vector<Inicio> r;
    for (const auto& j : registro()) {
      if (j.contains("argv")) {
        r.push_back({j["pid"].get<int>(), j["argv"].get<std::vector<std::string>>(),
                     j["cmdline"].get<std::string>(), j["environ"].get<std::string>()});
      }
    }
    return r;
  }

  std::vector<std::string> comandos() const {
    std::vector<std::string> r;
    for (const auto& j : registro()) {
      if (j.contains("comando")) r.push_back(j["comando"].get<std::string>());
    }
    return r;
  }

  // Every started fake has been reaped, and the reading area holds nothing.
  void verificarFim() const {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "a child is left unreaped";
    for (const auto& i : inicios()) {
      EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(i.pid)))
          << "fake pinentry " << i.pid << " still exists";
    }
    EXPECT_TRUE(std::all_of(leitura_.begin(), leitura_.end(), [](auto b) { return b == 0; }))
        << "the reading area still holds what the program sent";
  }

  teste::PastaTemporaria pasta_;
  std::string bin_;
  teste::VariavelDeAmbiente path_;
  teste::VariavelDeAmbiente display_;
  teste::VariavelDeAmbiente wayland_;
  std::vector<std::uint8_t> leitura_;
};

// How the fake answers GETPIN (or the start, or another command) and what the
// call gives back: the PIN, or the failure with a part of its message.
struct Caso {
  const char* nome;
  std::string cenario;
  std::optional<std::string> pin;
  Falha falha = Falha::Protocolo;
  const char* mensagem = "";
};

void PrintTo(const Caso& c, std::ostream* os) { *os << c.nome; }

std::string getpin(const json& linhas) { return json{{"respostas", {{"GETPIN", linhas}}}}.dump(); }

std::vector<Caso> casos() {
  return {
      {"simples", getpin({"D 1234", "OK"}), "1234"},
      {"escapes", getpin({"D a%25b%0Ac%0dd%20", "OK"}), "a%b\nc\rd "},
      {"utf8_cru", getpin({"D cora\xC3\xA7\xC3\xA3o", "OK"}), "cora\xC3\xA7\xC3\xA3o"},
      {"varias_linhas_D", getpin({"D 12", "D 3%25", "D 4", "OK"}), "123%4"},
      {"comentarios_e_status",
       json{{"saudacao", {"# ola", "S ESTADO 1", "OK Pleased to meet you"}},
            {"respostas", {{"GETPIN", {"# c", "S PROGRESS 1", "D 55", "S", "OK"}}}}}
           .dump(),
       "55"},
      {"vazio", getpin({"OK"}), ""},
      {"ok_com_texto", getpin({"D 9", "OK feito"}), "9"},
      {"cancelado", getpin({"ERR 83886179 Operation cancelled <Pinentry>"}), std::nullopt,
       Falha::Cancelado, "pedido de PIN cancelado pelo usuário"},
      {"totalmente_cancelado", getpin({"ERR 83886278 Fully canceled <Pinentry>"}), std::nullopt,
       Falha::Cancelado, "pedido de PIN cancelado pelo usuário"},
      {"outro_erro", getpin({"ERR 83886141 Timeout <Pinentry>"}), std::nullopt, Falha::Protocolo,
       "pinentry falhou após GETPIN: erro 83886141 Timeout <Pinentry>"},
      {"err_sem_codigo", getpin({"ERR quebrou"}), std::nullopt, Falha::Protocolo,
       "pinentry respondeu fora do protocolo: ERR sem código após GETPIN"},
      {"lixo_apos_getpin", getpin({"D 12", "PIN 1234"}), std::nullopt, Falha::Protocolo,
       "pinentry respondeu fora do protocolo: linha inesperada após GETPIN"},
      {"escape_curto", getpin({"D 12%4", "OK"}), std::nullopt, Falha::Protocolo,
       "escape inválido nos dados do PIN"},
      {"escape_nao_hex", getpin({"D 12%zz", "OK"}), std::nullopt, Falha::Protocolo,
       "escape inválido nos dados do PIN"},
      {"linha_longa", getpin({"D " + std::string(1200, '7'), "OK"}), std::nullopt, Falha::Protocolo,
       "linha mais longa que 1000 bytes"},
      {"morre_sem_saudar", json{{"saudacao", {"__morrer__"}}}.dump(), std::nullopt,
       Falha::Protocolo, "pinentry terminou sem responder"},
      {"saudacao_estranha", json{{"saudacao", {"HELLO"}}}.dump(), std::nullopt, Falha::Protocolo,
       "linha inesperada após o início"},
      {"morre_no_meio_do_getpin", getpin({"D 12", "__morrer__"}), std::nullopt, Falha::Protocolo,
       "pinentry terminou sem responder"},
      {"setdesc_recusado",
       json{{"respostas", {{"SETDESC", {"ERR 83886335 Unknown command <Pinentry>"}}}}}.dump(),
       std::nullopt, Falha::Protocolo,
       "pinentry falhou após SETDESC: erro 83886335 Unknown command <Pinentry>"},
      {"dados_fora_do_getpin", json{{"respostas", {{"SETTITLE", {"D 1", "OK"}}}}}.dump(),
       std::nullopt, Falha::Protocolo, "linha inesperada após SETTITLE"},
      // Writing to it fails (EPIPE, not SIGPIPE) and it does not leave by itself: it is killed.
      {"surdo_e_parado", json{{"saudacao", {"__surdo__", "OK", "__dormir__"}}}.dump(), std::nullopt,
       Falha::Protocolo, "pinentry terminou sem responder"},
  };
}

class Respostas : public PinentryTest, public ::testing::WithParamInterface<Caso> {};

TEST_P(Respostas, PinOuFalha) {
  const auto& c = GetParam();
  cenario(c.cenario);
  auto r = pedir({"Token \"Teste\"", ""});
  if (c.pin) {
    ASSERT_TRUE(r.has_value()) << r.error().mensagem();
    EXPECT_EQ(texto(*r), *c.pin);
    EXPECT_EQ(r->vazio(), c.pin->empty());
  } else {
    ASSERT_FALSE(r.has_value()) << "PIN " << texto(*r);
    EXPECT_EQ(r.error().codigo(), static_cast<int>(c.falha)) << r.error().mensagem();
    EXPECT_THAT(r.error().mensagem(), HasSubstr(c.mensagem));
    EXPECT_THAT(r.error().mensagem(), Not(HasSubstr("1234")));
  }
  EXPECT_EQ(inicios().size(), 1u);
  verificarFim();
}

INSTANTIATE_TEST_SUITE_P(Pinentry, Respostas, ::testing::ValuesIn(casos()),
                         [](const auto& i) { return std::string(i.param.nome); });

// The first prompt and the one after a wrong PIN, as the program receives
// them: with the agent's own environment and nothing else on its command line.
TEST_F(PinentryTest, ComandosArgumentosEAmbiente) {
  const std::string descricao =
      "Token \"Token de teste\" — certificado de FULANO DE TAL:12345678901\n100% seu";
  const std::string desc =
      "SETDESC Token \"Token de teste\" — certificado de FULANO DE TAL:12345678901%0A100%25 seu";
  struct {
    const char* erro;
    std::vector<std::string> esperados;
  } const tentativas[] = {
      {"",
       {"SETTITLE Assinador Orvalis", desc, "SETPROMPT PIN:", "SETCANCEL _Cancelar", "GETPIN",
        "BYE"}},
      {"PIN incorreto — restam 2 tentativas",
       {"SETTITLE Assinador Orvalis", desc, "SETPROMPT PIN:", "SETCANCEL _Cancelar",
        "SETERROR PIN incorreto — restam 2 tentativas", "GETPIN", "BYE"}},
  };
  cenario(getpin({"D segredo-%25-42", "OK"}));
  // PATH aside, which the program gets with the trusted folders only (the rule's own test
  // is the openers'), its environment is ours.
  const auto semPath = [](std::set<std::string> vars) {
    std::string path;
    for (auto v = vars.begin(); v != vars.end(); ++v) {
      if (v->starts_with("PATH=")) {
        path = v->substr(5);
        vars.erase(v);
        break;
      }
    }
    return std::pair{vars, path};
  };
  std::set<std::string> nosso;
  for (char** e = environ; *e != nullptr; ++e) nosso.insert(*e);
  nosso = semPath(nosso).first;

  for (const auto& t : tentativas) {
    SCOPED_TRACE(t.erro);
    std::filesystem::remove(bin_ + "/registro.jsonl");
    auto r = pin::pedir({descricao, t.erro});
    ASSERT_TRUE(r.has_value()) << r.error().mensagem();
    EXPECT_EQ(texto(*r), "segredo-%-42");
    EXPECT_THAT(comandos(), ElementsAreArray(t.esperados));

    const auto i = inicios();
    ASSERT_EQ(i.size(), 1u);
    EXPECT_THAT(i[0].argv, ElementsAre(bin_ + "/pinentry"));
    std::set<std::string> dele;
    std::istringstream campos(i[0].environ);
    for (std::string v; std::getline(campos, v, '\0');) dele.insert(v);
    const auto [outras, path] = semPath(dele);
    EXPECT_EQ(outras, nosso);
    EXPECT_TRUE(path.starts_with(bin_ + ":")) << path;
    for (const auto& s : {i[0].cmdline, i[0].environ}) {
      EXPECT_THAT(s, Not(HasSubstr("segredo")));
    }
  }
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(PinentryTest, PerguntaDeVoltaRecebeRespostaVazia) {
  cenario(getpin({"INQUIRE QUALITY 12", "__ler__", "D 12", "OK"}));
  auto r = pedir({"Token", ""});
  ASSERT_TRUE(r.has_value()) << r.error().mensagem();
  EXPECT_EQ(texto(*r), "12");
  const auto c = comandos();
  const auto getpin = std::find(c.begin(), c.end(), "GETPIN");
  ASSERT_NE(getpin, c.end());
  ASSERT_NE(getpin + 1, c.end());
  EXPECT_EQ(getpin[1], "END");
  verificarFim();
}

// A description past Assuan's line limit is cut between characters, never
// inside an escape or a UTF-8 sequence, and the prompt still comes up.
TEST_F(PinentryTest, DescricaoLongaCortadaEntreCaracteres) {
  struct {
    std::string descricao;
    std::string unidade;
  } const casos[] = {
      {std::string(1000, 'a') + "\xC3\xA9", "a"},
      {[] {
         std::string s;
         for (int i = 0; i < 600; ++i) s += "\xC3\xA9";
         return s;
       }(),
       "\xC3\xA9"},
      {std::string(600, '%'), "%25"},
      {std::string(600, '\n'), "%0A"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.unidade);
    std::filesystem::remove(bin_ + "/registro.jsonl");
    auto r = pedir({c.descricao, ""});
    ASSERT_TRUE(r.has_value()) << r.error().mensagem();
    const auto cmds = comandos();
    ASSERT_GE(cmds.size(), 2u);
    const std::string& linha = cmds[1];
    ASSERT_TRUE(linha.starts_with("SETDESC "));
    EXPECT_LE(linha.size() + 1, 1000u);
    EXPECT_GT(linha.size() + 1 + c.unidade.size(), 1000u) << "cut shorter than needed";
    const std::string argumento = linha.substr(8);
    ASSERT_EQ(argumento.size() % c.unidade.size(), 0u);
    for (std::size_t i = 0; i < argumento.size(); i += c.unidade.size()) {
      ASSERT_EQ(argumento.compare(i, c.unidade.size(), c.unidade), 0) << argumento;
    }
    verificarFim();
  }
}

TEST_F(PinentryTest, SemTelaNemChegaAIniciarOPrograma) {
  struct {
    std::optional<std::string> display, wayland;
    bool pergunta;
  } const casos[] = {
      {std::nullopt, std::nullopt, false},
      {"", "", false},
      {std::nullopt, "wayland-0", true},
      {":0", std::nullopt, true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(::testing::Message() << c.display.value_or("-") << " " << c.wayland.value_or("-"));
    std::filesystem::remove(bin_ + "/registro.jsonl");
    teste::VariavelDeAmbiente display("DISPLAY", c.display);
    teste::VariavelDeAmbiente wayland("WAYLAND_DISPLAY", c.wayland);
    auto r = pedir({"Token", ""});
    EXPECT_EQ(r.has_value(), c.pergunta);
    EXPECT_EQ(inicios().size(), c.pergunta ? 1u : 0u);
    if (!c.pergunta && !r) {
      EXPECT_EQ(r.error().codigo(), static_cast<int>(Falha::SemTela));
      EXPECT_EQ(r.error().mensagem(),
                "sem tela para pedir o PIN (DISPLAY e WAYLAND_DISPLAY vazios)");
    }
    verificarFim();
  }
}

// Only an executable file in an absolute PATH folder, which no other user can have planted,
// counts as the program.
TEST_F(PinentryTest, ProgramaProcuradoNoPath) {
  const std::string vazia = pasta_ / "vazia";
  const std::string naoExecutavel = pasta_ / "nao_executavel";
  const std::string comPasta = pasta_ / "com_pasta";
  for (const auto& p : {vazia, naoExecutavel, comPasta}) std::filesystem::create_directory(p);
  teste::gravarTudo(naoExecutavel + "/pinentry", kFalso);
  ::chmod((naoExecutavel + "/pinentry").c_str(), 0644);
  std::filesystem::create_directory(comPasta + "/pinentry");
  // Another user could plant or change a program here, and read the PIN typed into it.
  const std::string aberta = pasta_ / "aberta";
  const std::string graveavel = pasta_ / "graveavel";
  for (const auto& p : {aberta, graveavel}) {
    std::filesystem::create_directory(p);
    teste::gravarTudo(p + "/pinentry", kFalso);
    ::chmod((p + "/pinentry").c_str(), 0755);
  }
  ::chmod(aberta.c_str(), 01777);
  ::chmod((graveavel + "/pinentry").c_str(), 0757);
  const auto original = std::filesystem::current_path();
  std::filesystem::current_path(bin_);

  struct {
    std::string path;
    bool acha;
  } const casos[] = {
      {vazia, false},
      {"", false},
      {naoExecutavel + ":" + comPasta, false},
      // Relative entries and empty ones would mean the current folder, where the fake sits.
      {".", false},
      {vazia + "::" + comPasta, false},
      {naoExecutavel + ":" + comPasta + ":" + bin_, true},
      {aberta, false},
      {graveavel, false},
      {aberta + ":" + graveavel + ":" + bin_, true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.path);
    std::filesystem::remove(bin_ + "/registro.jsonl");
    teste::VariavelDeAmbiente path("PATH", c.path);
    auto r = pedir({"Token", ""});
    EXPECT_EQ(r.has_value(), c.acha);
    EXPECT_EQ(inicios().size(), c.acha ? 1u : 0u);
    if (!c.acha && !r) {
      EXPECT_EQ(r.error().codigo(), static_cast<int>(Falha::SemPrograma));
      EXPECT_EQ(r.error().mensagem(),
                "programa pinentry não encontrado no PATH (instale o pacote pinentry-gnome3 ou "
                "pinentry-gtk2)");
    }
    verificarFim();
  }
  std::filesystem::current_path(original);
}

TEST_F(PinentryTest, PinMaisLongoQueACapacidade) {
  for (const std::size_t n : {255u, 256u, 257u, 600u}) {
    SCOPED_TRACE(n);
    // In lines of 100 bytes, escaped, as a pinentry splits long data.
    json linhas = json::array();
    for (std::size_t feito = 0; feito < n; feito += 100) {
      linhas.push_back("D " + std::string(std::min<std::size_t>(100, n - feito), '8'));
    }
    linhas.push_back("OK");
    cenario(getpin(linhas));
    auto r = pedir({"Token", ""});
    if (n <= 256) {
      ASSERT_TRUE(r.has_value()) << r.error().mensagem();
      EXPECT_EQ(texto(*r), std::string(n, '8'));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().codigo(), static_cast<int>(Falha::Protocolo));
      EXPECT_EQ(r.error().mensagem(), "PIN mais longo que 256 bytes");
    }
    verificarFim();
  }
}

// Several tokens asking at once: each call talks to its own program and gets
// its own PIN back (the fake answers with the description it was given).
TEST_F(PinentryTest, PedidosSimultaneos) {
  cenario(getpin({"D {desc}", "OK"}));
  constexpr int kLinhas = 4, kPedidos = 3;
  std::vector<std::vector<std::string>> obtidos(kLinhas);
  {
    std::vector<std::jthread> linhas;
    for (int t = 0; t < kLinhas; ++t) {
      linhas.emplace_back([t, &obtidos] {
        for (int p = 0; p < kPedidos; ++p) {
          auto r = pin::pedir({"token-" + std::to_string(t) + "-" + std::to_string(p), ""});
          obtidos[t].push_back(r ? texto(*r) : r.error().mensagem());
        }
      });
    }
  }
  for (int t = 0; t < kLinhas; ++t) {
    for (int p = 0; p < kPedidos; ++p) {
      EXPECT_EQ(obtidos[t][p], "token-" + std::to_string(t) + "-" + std::to_string(p));
    }
  }
  EXPECT_EQ(inicios().size(), static_cast<std::size_t>(kLinhas * kPedidos));
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The agent stopping closes the prompts it has open, so none outlives it on
// screen, also when pinentry is a script that started the real program
// without exec; the calls waiting on them, and later ones, end as cancelled.
TEST_F(PinentryTest, InterromperFechaOsPedidosEImpedeNovos) {
  // A wrapper as distributions' pinentry scripts are, holding on to its child.
  teste::gravarTudo(bin_ + "/pinentry-real", kFalso);
  ::chmod((bin_ + "/pinentry-real").c_str(), 0755);
  teste::gravarTudo(bin_ + "/pinentry", "#!/bin/sh\n\"" + bin_ + "/pinentry-real\" \"$@\"\n");
  cenario(getpin({"__dormir__"}));
  constexpr int kLinhas = 2;
  std::vector<std::optional<core::Resultado<Pin>>> r(kLinhas);
  std::vector<int> pids;
  {
    std::vector<std::jthread> linhas;
    for (int t = 0; t < kLinhas; ++t) {
      linhas.emplace_back([t, &r] { r[t] = pin::pedir({"token", ""}); });
    }
    // Both programs hold the PIN question.
    const auto perguntas = [&] {
      return std::ranges::count_if(registro(), [](const json& j) {
        return j.contains("comando") && j["comando"] == "GETPIN";
      });
    };
    for (int i = 0; i < 2000 && perguntas() < kLinhas; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(perguntas(), kLinhas);
    for (const auto& i : inicios()) pids.push_back(i.pid);
    interromper();
  }
  struct Retomar {
    ~Retomar() { internal::retomar(); }
  } retomar;
  for (const auto& resultado : r) {
    ASSERT_TRUE(resultado.has_value());
    ASSERT_FALSE(resultado->has_value());
    EXPECT_EQ(static_cast<Falha>(resultado->error().codigo()), Falha::Cancelado);
    EXPECT_EQ(resultado->error().mensagem(),
              "pedido de PIN interrompido: o agente está encerrando");
  }
  // The real programs, which were not this process's children, are gone too
  // (or dead and waiting for whoever inherited them to reap them).
  const auto vivo = [](int pid) {
    const std::string stat = teste::lerTudo("/proc/" + std::to_string(pid) + "/stat");
    const auto fim = stat.rfind(')');
    return fim != std::string::npos && fim + 2 < stat.size() && stat[fim + 2] != 'Z';
  };
  for (const int pid : pids) {
    for (int i = 0; i < 500 && vivo(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(vivo(pid)) << "pinentry " << pid << " outlived the prompt";
  }
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // A prompt asked for after the stop began is not shown at all.
  cenario(getpin({"D 4321", "OK"}));
  const std::size_t iniciados = inicios().size();
  auto depois = pedir({"token", ""});
  ASSERT_FALSE(depois.has_value());
  EXPECT_EQ(static_cast<Falha>(depois.error().codigo()), Falha::Cancelado);
  EXPECT_EQ(inicios().size(), iniciados);
}

std::vector<std::uint8_t> bytes(const Pin& p) { return {p.bytes().begin(), p.bytes().end()}; }

TEST(Pin, GuardaAteACapacidade) {
  Pin p(3);
  EXPECT_TRUE(p.vazio());
  EXPECT_EQ(p.capacidade(), 3u);
  for (std::uint8_t b : {7, 0, 9}) EXPECT_TRUE(p.acrescentar(b));
  EXPECT_FALSE(p.acrescentar(1));
  EXPECT_EQ(bytes(p), (std::vector<std::uint8_t>{7, 0, 9}));

  Pin nenhum;
  EXPECT_FALSE(nenhum.acrescentar(1));
  EXPECT_TRUE(nenhum.bytes().empty());
}

TEST(Pin, MovimentoDeixaAOrigemVazia) {
  Pin a(4);
  a.acrescentar(1);
  a.acrescentar(2);
  Pin b(std::move(a));
  EXPECT_TRUE(a.vazio());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.capacidade(), 0u);
  EXPECT_FALSE(a.acrescentar(3));
  EXPECT_EQ(bytes(b), (std::vector<std::uint8_t>{1, 2}));

  Pin c(8);
  c.acrescentar(9);
  c = std::move(b);
  EXPECT_TRUE(b.vazio());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.capacidade(), 0u);
  EXPECT_EQ(bytes(c), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(c.capacidade(), 4u);
  EXPECT_TRUE(c.acrescentar(3));
  EXPECT_TRUE(c.acrescentar(4));
  EXPECT_FALSE(c.acrescentar(5));
}

// The kernel's count of this process's locked memory, in kB.
long travadaKb() {
  std::istringstream status(teste::lerTudo("/proc/self/status"));
  for (std::string l; std::getline(status, l);) {
    if (l.starts_with("VmLck:")) return std::stol(l.substr(6));
  }
  return -1;
}

TEST(Pin, MemoriaTravadaEnquantoVive) {
  rlimit limite{};
  ::getrlimit(RLIMIT_MEMLOCK, &limite);
  if (limite.rlim_cur != RLIM_INFINITY && limite.rlim_cur < 64 * 1024) {
    GTEST_SKIP() << "RLIMIT_MEMLOCK is " << limite.rlim_cur << " bytes";
  }
  const long antes = travadaKb();
  ASSERT_GE(antes, 0);
  {
    Pin p(256);
    EXPECT_GE(travadaKb(), antes + 4);
    Pin q(std::move(p));
    EXPECT_GE(travadaKb(), antes + 4);
  }
  EXPECT_EQ(travadaKb(), antes);
}

}  // namespace
}  // namespace orvalis::platform::pin
