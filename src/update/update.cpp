#include "update/update.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <cstdlib>

#include "core/codificacao.hpp"
#include "core/dono.hpp"
#include "logger/logger.hpp"
#include "platform/base/arquivos.hpp"
#include "update/cliente_http.hpp"

namespace orvalis::update {

extern const std::string_view URLManifesto = ORVALIS_URL_MANIFESTO;

namespace {

// A manifest is a few hundred bytes; one whose first value has not ended
// within this much is refused rather than held in memory.
inline constexpr std::size_t kLimiteManifesto = 1 << 20;

using ContextoResumo = core::Dono<EVP_MD_CTX, EVP_MD_CTX_free>;

// The folder part of an executable's path, on either system's separators.
std::string pastaDe(const std::string& caminho) {
  const auto corte = caminho.find_last_of("/\\");
  if (corte == std::string::npos) return ".";
  if (corte == 0) return caminho.substr(0, 1);
  return caminho.substr(0, corte);
}

}  // namespace

void Opcoes::encerrarProcesso() {
  // Only the queued lines are written: "atualização aplicada" must reach the file.
  logger::Fechar();
  std::_Exit(0);
}

void LimparArquivosOrfãos(const Opcoes& opcoes) {
  const auto exe = opcoes.processo->CaminhoExecutavel();
  if (!exe) return;
  const std::string antigo = *exe + ".old";
  if (!platform::consultar(antigo)) return;
  if (auto r = platform::remover(antigo); !r) {
    logger::Warn("não foi possível remover executável antigo da atualização anterior: {}",
                 r.error());
    return;
  }
  logger::Info("executável antigo da atualização anterior removido: {}", antigo);
}

core::Resultado<std::optional<InfoRemota>> Verificar(std::string_view url,
                                                     std::string_view versaoAtual,
                                                     const Opcoes& opcoes) {
  if (url.empty()) return std::nullopt;
  std::string corpo;
  const auto r =
      ClienteHttp(opcoes.limite, opcoes.arquivoCA)
          .obter(std::string(url), [&](std::string_view pedaco) -> core::Resultado<void> {
            if (corpo.size() + pedaco.size() > kLimiteManifesto) {
              return core::falha("manifesto maior que {} bytes", kLimiteManifesto);
            }
            corpo.append(pedaco);
            return {};
          });
  if (!r) return std::unexpected(core::envolver("consultar servidor de atualização", r.error()));
  if (r->status != 200) return core::falha("servidor de atualização respondeu {}", r->status);

  InfoRemota info;
  if (auto d = decodificarManifesto(corpo, info); !d) {
    // Only the first value counts: a body that failed after it ended is still good.
    return std::unexpected(
        core::envolver("resposta de versão inválida", r->corpo ? d.error() : r->corpo.error()));
  }
  return avaliarManifesto(std::move(info), versaoAtual);
}

core::Resultado<void> baixarComVerificacao(std::string_view url, std::string_view esperado,
                                           const std::string& destino, const Opcoes& opcoes) {
  ContextoResumo resumo(EVP_MD_CTX_new());
  if (!resumo || EVP_DigestInit_ex(resumo.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(core::deOpenSSL("SHA-256"));
  }
  // The file is created once the answer is known to be 200, at its first
  // piece (or after an empty body); its own failure is returned unchanged.
  std::optional<platform::ArquivoAnexo> arquivo;
  std::optional<core::Erro> erroCriacao;
  auto criar = [&]() -> bool {
    auto a = platform::ArquivoAnexo::recriar(destino, 0755);
    if (!a) {
      erroCriacao = a.error();
      return false;
    }
    arquivo.emplace(std::move(*a));
    return true;
  };

  const auto r =
      ClienteHttp(opcoes.limite, opcoes.arquivoCA)
          .obter(std::string(url), [&](std::string_view pedaco) -> core::Resultado<void> {
            if (!arquivo && !criar()) return std::unexpected(*erroCriacao);
            if (EVP_DigestUpdate(resumo.get(), pedaco.data(), pedaco.size()) != 1) {
              return std::unexpected(core::deOpenSSL("SHA-256"));
            }
            return arquivo->escrever(pedaco);
          });
  if (!r) return std::unexpected(core::envolver("baixar atualização", r.error()));
  if (r->status != 200) return core::falha("download da atualização respondeu {}", r->status);
  if (erroCriacao) return std::unexpected(*erroCriacao);
  if (!r->corpo)
    return std::unexpected(core::envolver("gravar atualização baixada", r->corpo.error()));
  if (!arquivo && !criar()) return std::unexpected(*erroCriacao);
  // The swap that follows must not promote a file whose bytes are not on the disk yet.
  if (auto s = arquivo->sincronizar(); !s) {
    return std::unexpected(core::envolver("gravar atualização baixada", s.error()));
  }

  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(resumo.get(), bytes, &n) != 1) {
    return std::unexpected(core::deOpenSSL("SHA-256"));
  }
  const std::string obtido = core::hex({bytes, n});
  if (obtido != esperado) {
    return core::falha(
        "sha256 da atualização não confere (esperado {}, obtido {}) — download descartado por "
        "segurança",
        esperado, obtido);
  }
  return {};
}

core::Resultado<void> Aplicar(const InfoRemota& info, const Opcoes& opcoes) {
  const auto exe = opcoes.processo->CaminhoExecutavel();
  if (!exe) return std::unexpected(core::envolver("localizar executável atual", exe.error()));
  const std::string novo = *exe + ".new";
  const std::string antigo = *exe + ".old";

  if (auto r = baixarComVerificacao(info.URLDownload, info.SHA256, novo, opcoes); !r) {
    (void)platform::remover(novo);
    return r;
  }
  (void)platform::remover(antigo);
  if (auto r = platform::substituir(*exe, antigo); !r) {
    (void)platform::remover(novo);
    return std::unexpected(core::envolver("mover executável atual para substituição", r.error()));
  }
  if (auto r = platform::substituir(novo, *exe); !r) {
    (void)platform::substituir(antigo, *exe);
    return std::unexpected(core::envolver("promover novo executável", r.error()));
  }
  logger::Info("atualização aplicada: versão {} — reiniciando agente", info.Versao);

  const platform::VariavelDeAmbiente marcador{std::string(kVariavelSucessor),
                                              std::to_string(platform::IdProcessoAtual())};
  if (auto r = opcoes.processo->IniciarProcesso(*exe, pastaDe(*exe), {&marcador, 1}); !r) {
    return std::unexpected(core::envolver("iniciar nova versão do agente", r.error()));
  }
  opcoes.encerrar();
  return {};
}

std::optional<std::uint32_t> PredecessorEmEncerramento() {
  const char* v = std::getenv(std::string(kVariavelSucessor).c_str());
  if (v == nullptr) return std::nullopt;
  const std::string_view texto(v);
  std::uint32_t pid = 0;
  const auto [fim, erro] = std::from_chars(texto.data(), texto.data() + texto.size(), pid);
  if (erro != std::errc() || fim != texto.data() + texto.size() || pid == 0) return std::nullopt;
  return pid;
}

}  // namespace orvalis::update
