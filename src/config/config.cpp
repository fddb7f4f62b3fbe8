#include "config/config.hpp"

#include <array>
#include <cerrno>
#include <cstdint>

#include "core/codificacao.hpp"
#include "platform/base/aleatorio.hpp"
#include "platform/base/arquivos.hpp"
#include "platform/base/pastas.hpp"

namespace orvalis::config {

namespace {

constexpr unsigned kModoPasta = 0700;
constexpr unsigned kModoArquivo = 0600;

std::string textoJson(std::string_view s) {
  std::string r;
  core::json::escreverTexto(r, s);
  return r;
}

}  // namespace

core::Resultado<std::string> Dir() {
  const std::string base = TRY(platform::pastaDadosUsuario());
  std::string pasta = platform::juntar(base, "OrvalisAssinador");
  TRY(platform::criarPastas(pasta, kModoPasta));
  return pasta;
}

core::Resultado<std::string> LogsDir() {
  const std::string dados = TRY(Dir());
  std::string pasta = platform::juntar(dados, "logs");
  TRY(platform::criarPastas(pasta, kModoPasta));
  return pasta;
}

namespace internal {

core::Resultado<std::string> path() {
  const std::string pasta = TRY(Dir());
  return platform::juntar(pasta, "config.json");
}

Config padrao() {
  Config c;
  c.Porta = "47100";
  c.PortaUI = "47101";
  c.OrigensPermitidas = std::vector<std::string>{ORVALIS_ORIGEM_APLICACAO, ORVALIS_ORIGEM_SITE};
  c.IniciarComWindows = true;
  c.ExigirPareamento = true;
  c.NivelLog = "info";
  return c;
}

core::Resultado<std::string> gerarToken() {
  std::array<std::uint8_t, 24> b{};
  TRY(platform::bytesAleatorios(b));
  return core::hex(b);
}

std::string codificar(const Config& c) {
  auto texto = [](std::string_view chave, std::string_view valor) {
    return fmt::format("  \"{}\": {},\n", chave, textoJson(valor));
  };
  auto logico = [](std::string_view chave, bool valor) {
    return fmt::format("  \"{}\": {},\n", chave, valor);
  };
  std::string s = "{\n";
  s += texto("porta", c.Porta);
  s += texto("porta_ui", c.PortaUI);
  s += texto("dominio_agente", c.DominioAgente);
  s += "  \"origens_permitidas\": ";
  if (!c.OrigensPermitidas) {
    s += "null";
  } else if (c.OrigensPermitidas->empty()) {
    s += "[]";
  } else {
    s += "[\n";
    for (std::size_t i = 0; i < c.OrigensPermitidas->size(); ++i) {
      s += "    " + textoJson((*c.OrigensPermitidas)[i]);
      s += i + 1 < c.OrigensPermitidas->size() ? ",\n" : "\n";
    }
    s += "  ]";
  }
  s += ",\n";
  s += logico("iniciar_com_windows", c.IniciarComWindows);
  s += logico("exigir_pareamento", c.ExigirPareamento);
  s += texto("token_pareamento", c.TokenPareamento);
  s += texto("nivel_log", c.NivelLog);
  s += texto("cert_tls_personalizado", c.CertTLSPersonalizado);
  s += fmt::format("  \"key_tls_personalizado\": {}\n}}", textoJson(c.KeyTLSPersonalizado));
  return s;
}

core::Resultado<void> salvarSemLock(const Config& c) {
  const std::string arquivo = TRY(path());
  const std::string temporario = arquivo + ".tmp";
  TRY(platform::escreverSincronizado(temporario, codificar(c), kModoArquivo));
  return platform::substituir(temporario, arquivo);
}

Config decodificarArquivo(std::string_view texto) {
  Config c = internal::padrao();
  const core::json::Membro membros[] = {
      {"porta", &c.Porta},
      {"porta_ui", &c.PortaUI},
      {"dominio_agente", &c.DominioAgente},
      {"origens_permitidas", &c.OrigensPermitidas},
      {"iniciar_com_windows", &c.IniciarComWindows},
      {"exigir_pareamento", &c.ExigirPareamento},
      {"token_pareamento", &c.TokenPareamento},
      {"nivel_log", &c.NivelLog},
      {"cert_tls_personalizado", &c.CertTLSPersonalizado},
      {"key_tls_personalizado", &c.KeyTLSPersonalizado},
  };
  if (!core::json::decodificar(texto, membros, core::json::Modo::DocumentoInteiro)) {
    return internal::padrao();
  }
  return c;
}

}  // namespace internal

core::Resultado<std::shared_ptr<const Config>> Armazem::Carregar() {
  std::lock_guard trava(mu_);
  const std::string arquivo = TRY(internal::path());
  Config c = internal::padrao();
  if (auto texto = platform::lerArquivo(arquivo)) c = internal::decodificarArquivo(*texto);
  if (c.TokenPareamento.empty()) c.TokenPareamento = TRY(internal::gerarToken());
  if (c.Porta.empty()) c.Porta = "47100";
  if (c.PortaUI.empty()) c.PortaUI = "47101";
  atual_ = std::make_shared<const Config>(std::move(c));
  TRY(internal::salvarSemLock(*atual_));
  return atual_;
}

core::Resultado<void> Armazem::Salvar(const Config& c) {
  std::lock_guard trava(mu_);
  atual_ = std::make_shared<const Config>(c);
  return internal::salvarSemLock(*atual_);
}

std::shared_ptr<const Config> Armazem::Atual() const {
  std::lock_guard trava(mu_);
  return atual_;
}

core::Resultado<void> Armazem::AlterarIniciarComWindows(bool valor) {
  std::lock_guard trava(mu_);
  if (!atual_) return core::falha("configuração não carregada");
  auto novo = std::make_shared<Config>(*atual_);
  novo->IniciarComWindows = valor;
  atual_ = std::move(novo);
  return internal::salvarSemLock(*atual_);
}

namespace {
Armazem& global() {
  static Armazem* a = new Armazem();  // never destroyed: threads may read it during exit
  return *a;
}
}  // namespace

core::Resultado<std::shared_ptr<const Config>> Carregar() { return global().Carregar(); }
core::Resultado<void> Salvar(const Config& c) { return global().Salvar(c); }
std::shared_ptr<const Config> Atual() { return global().Atual(); }
core::Resultado<void> AlterarIniciarComWindows(bool valor) {
  return global().AlterarIniciarComWindows(valor);
}

}  // namespace orvalis::config
