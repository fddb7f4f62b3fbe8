#include "update/cliente_http.hpp"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "core/dono.hpp"
#include "core/formato.hpp"

namespace orvalis::update {

namespace {

using Easy = core::Dono<CURL, curl_easy_cleanup>;
using Url = core::Dono<CURLU, curl_url_cleanup>;

inline constexpr int kMaxRedirecionamentos = 10;

void iniciarCurl() {
  static std::once_flag feito;
  std::call_once(feito, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl's failures as errors, in one place: the detailed text of the error
// buffer when there is one.
core::Erro deCurl(CURLcode codigo, const char* detalhe) {
  const char* texto =
      (detalhe != nullptr && detalhe[0] != '\0') ? detalhe : curl_easy_strerror(codigo);
  return core::Erro(texto, core::TipoErro::Geral, static_cast<int>(codigo));
}

core::Erro naRequisicao(const std::string& url, const core::Erro& causa) {
  return core::Erro(fmt::format("Get {}: {}", core::aspas(url), causa.mensagem()),
                    core::TipoErro::Geral, causa.codigo());
}

// The upper-case variable, or else its lower-case spelling, as most HTTP
// clients read them.
std::string ambiente(const char* maiusculo, const char* minusculo) {
  for (const char* nome : {maiusculo, minusculo}) {
    if (const char* v = std::getenv(nome); v != nullptr && v[0] != '\0') return v;
  }
  return {};
}

bool semCaixaComeca(std::string_view texto, std::string_view prefixo) {
  return texto.size() >= prefixo.size() &&
         curl_strnequal(texto.data(), prefixo.data(), prefixo.size()) != 0;
}

std::string_view aparado(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool redirecionamento(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request of the chain: what its header and body callbacks saw.
struct Salto {
  CURL* easy = nullptr;
  const Receptor* receber = nullptr;
  bool respondeu = false;  // the final (non-1xx) header block arrived
  long status = 0;
  std::string destino;  // Location of this response
  std::optional<core::Erro> erroReceptor;
};

size_t aoCabecalho(char* dados, size_t, size_t n, void* u) {
  auto& s = *static_cast<Salto*>(u);
  const std::string_view linha(dados, n);
  if (linha.starts_with("HTTP/")) {
    s.destino.clear();
  } else if (semCaixaComeca(linha, "location:")) {
    s.destino = aparado(linha.substr(9));
  } else if (aparado(linha).empty()) {
    long status = 0;
    curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return n;  // an interim response; the real one follows
    s.respondeu = true;
    s.status = status;
    // Only a 200 has a body worth reading: stop before it.
    if (status != 200) return 0;
  }
  return n;
}

size_t aoCorpo(char* dados, size_t, size_t n, void* u) {
  auto& s = *static_cast<Salto*>(u);
  if (n == 0) return 0;
  if (auto r = (*s.receber)(std::string_view(dados, n)); !r) {
    s.erroReceptor = std::move(r).error();
    return 0;
  }
  return n;
}

// The address `relativo` names when read from `base`.
core::Resultado<std::string> resolver(const std::string& base, const std::string& relativo) {
  Url u(curl_url());
  if (!u) return core::falha("curl_url: sem memória");
  char* feito = nullptr;
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, relativo.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_URL, &feito, 0) != CURLUE_OK) {
    return core::falha("failed to parse Location header {}", core::aspas(relativo));
  }
  std::string s(feito);
  curl_free(feito);
  return s;
}

}  // namespace

std::string_view esquemaDe(std::string_view url) {
  const auto fim = url.find(':');
  if (fim == std::string_view::npos || fim == 0) return {};
  const std::string_view e = url.substr(0, fim);
  const auto letra = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letra(e[0])) return {};
  for (char c : e) {
    if (!letra(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return e;
}

bool ehHttps(std::string_view url) {
  const std::string_view e = esquemaDe(url);
  return e.size() == 5 && curl_strnequal(e.data(), "https", 5) != 0;
}

ClienteHttp::ClienteHttp(std::chrono::milliseconds limite, std::string arquivoCA)
    : limite_(limite), arquivoCA_(std::move(arquivoCA)) {
  iniciarCurl();
}

core::Resultado<RespostaHttp> ClienteHttp::obter(const std::string& url,
                                                 const Receptor& receber) const {
  if (!ehHttps(url)) {
    return std::unexpected(
        naRequisicao(url, core::Erro(fmt::format("esquema {} recusado: somente https é permitido",
                                                 core::aspas(esquemaDe(url))))));
  }
  Easy easy(curl_easy_init());
  if (!easy) return core::falha("curl_easy_init: sem memória");
  CURL* e = easy.get();
  std::array<char, CURL_ERROR_SIZE> detalhe{};
  Salto salto;
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detalhe.data());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  // The manifest and the download are trusted for their TLS alone: an address
  // in plain HTTP, even one reached by a redirect, would let anyone on the
  // path answer. The checks below say so plainly; these options hold anyway.
  // (A proxy reached over HTTP only tunnels the TLS, so it stays allowed.)
  for (const CURLoption o : {CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR}) {
    if (const CURLcode c = curl_easy_setopt(e, o, "https"); c != CURLE_OK) {
      return std::unexpected(naRequisicao(url, deCurl(c, nullptr)));
    }
  }
  // Redirects are followed here, one request at a time, so that each one is
  // checked and takes the time left.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, aoCabecalho);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &salto);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, aoCorpo);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &salto);
  if (!arquivoCA_.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, arquivoCA_.c_str());
#ifdef _WIN32
  // With OpenSSL on Windows the trusted roots are the system store's.
  curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  // Set even when empty, so that libcurl reads no proxy variable of its own.
  const std::string semProxy = ambiente("NO_PROXY", "no_proxy");
  curl_easy_setopt(e, CURLOPT_NOPROXY, semProxy.c_str());
  // Every address is https, so the proxy is always the one for https.
  const std::string proxy = ambiente("HTTPS_PROXY", "https_proxy");
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // "" means no proxy at all

  const auto prazo = std::chrono::steady_clock::now() + limite_;
  std::string atual = url;
  for (int saltos = 0;; ++saltos) {
    const auto resta =
        std::chrono::ceil<std::chrono::milliseconds>(prazo - std::chrono::steady_clock::now());
    if (resta.count() <= 0) {
      return std::unexpected(naRequisicao(atual, deCurl(CURLE_OPERATION_TIMEDOUT, nullptr)));
    }
    curl_easy_setopt(e, CURLOPT_URL, atual.c_str());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(resta.count()));
    salto = Salto{};
    salto.easy = e;
    salto.receber = &receber;
    detalhe[0] = '\0';

    const CURLcode c = curl_easy_perform(e);
    if (!salto.respondeu) {
      return std::unexpected(naRequisicao(atual, deCurl(c, detalhe.data())));
    }
    if (redirecionamento(salto.status) && !salto.destino.empty()) {
      if (saltos == kMaxRedirecionamentos) {
        return std::unexpected(naRequisicao(
            atual, core::Erro(fmt::format("stopped after {} redirects", kMaxRedirecionamentos))));
      }
      auto proximo = resolver(atual, salto.destino);
      if (!proximo) return std::unexpected(naRequisicao(atual, proximo.error()));
      if (!ehHttps(*proximo)) {
        return std::unexpected(naRequisicao(
            atual, core::Erro(fmt::format(
                       "redirecionamento para {} recusado: esquema {}, somente https é permitido",
                       core::aspas(*proximo), core::aspas(esquemaDe(*proximo))))));
      }
      atual = std::move(*proximo);
      continue;
    }
    RespostaHttp r{.status = salto.status, .corpo = {}};
    if (salto.status == 200 && c != CURLE_OK) {
      r.corpo = std::unexpected(salto.erroReceptor ? std::move(*salto.erroReceptor)
                                                   : deCurl(c, detalhe.data()));
    }
    return r;
  }
}

}  // namespace orvalis::update
