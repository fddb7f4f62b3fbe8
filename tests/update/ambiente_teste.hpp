// What the update tests share: the test CA and server with a route table,
// no proxy from the machine's environment, an executable in a temporary
// folder, and options that point the update at all of it.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "comum/pasta_temporaria.hpp"
#include "core/codificacao.hpp"
#include "fakes/processo_falso.hpp"
#include "update/servidor_teste.hpp"
#include "update/update.hpp"

namespace orvalis::teste {

inline std::string sha256(std::string_view dados) {
  unsigned char md[EVP_MAX_MD_SIZE];
  std::size_t n = 0;
  if (EVP_Q_digest(nullptr, "SHA256", nullptr, dados.data(), dados.size(), md, &n) != 1) {
    throw std::runtime_error("sha256");
  }
  return core::hex({md, n});
}

inline std::string manifesto(std::string_view versao, std::string_view url, std::string_view sha) {
  return fmt::format(R"({{"versao":"{}","url_download":"{}","sha256":"{}","obrigatoria":false}})",
                     versao, url, sha);
}

class AmbienteAtualizacao : public ::testing::Test {
 protected:
  AmbienteAtualizacao() {
    gravarTudo(exe, kAntigo);
    opcoes.arquivoCA = pki.arquivoCA;
    opcoes.limite = std::chrono::seconds(10);
    opcoes.processo = &processo;
    opcoes.encerrar = [this] {
      std::lock_guard l(mu);
      ++encerramentos;
    };
  }

  // Serves `corpo` at `caminho` with status 200.
  void servir(const std::string& caminho, std::string corpo) {
    RespostaTeste r;
    r.corpo = std::move(corpo);
    responder(caminho, std::move(r));
  }
  void responder(const std::string& caminho, RespostaTeste r) {
    std::lock_guard l(mu);
    rotas[caminho] = std::move(r);
  }
  // A manifest at /apps/assinador/versao.json offering `conteudo` at /agente-novo.
  void publicar(std::string_view versao, const std::string& conteudo) {
    servir("/agente-novo", conteudo);
    servir(kCaminhoManifesto, manifesto(versao, servidor.url("/agente-novo"), sha256(conteudo)));
  }

  static constexpr const char* kCaminhoManifesto = "/apps/assinador/versao.json";
  static constexpr const char* kAntigo = "executável em uso";

  PastaTemporaria pasta;
  Pki pki{pasta};
  std::string exe = pasta / "agente";
  // No proxy from the machine running the tests.
  VariavelDeAmbiente semProxy[6] = {{"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
                                    {"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt},
                                    {"NO_PROXY", std::nullopt},    {"no_proxy", std::nullopt}};
  std::mutex mu;
  std::map<std::string, RespostaTeste> rotas;  // guarded by mu
  int encerramentos = 0;                       // guarded by mu
  // The executable in the temporary folder; starts are recorded, none made.
  ProcessoFalso processo{exe};
  update::Opcoes opcoes;
  // Runs before each answer, outside the lock: a test's way to hold a request.
  std::function<void(const PedidoRecebido&)> antesDeResponder;  // set before any request
  ServidorHttps servidor{pki, [this](const PedidoRecebido& p) {
                           if (antesDeResponder) antesDeResponder(p);
                           std::lock_guard l(mu);
                           const auto r = rotas.find(p.alvo);
                           if (r == rotas.end()) return RespostaTeste{404, "não há", {}, 0};
                           return r->second;
                         }};
};

}  // namespace orvalis::teste
