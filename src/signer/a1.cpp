#include "signer/a1.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <utility>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include "core/formato.hpp"
#include "logger/logger.hpp"
#include "signer/ed25519ph.hpp"
#include "signer/rfc6979.hpp"

namespace orvalis::signer {
namespace {

using core::Bytes;
using core::falha;
using core::Resultado;

struct LiberarContexto {
  void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
using ContextoChave = std::unique_ptr<EVP_PKEY_CTX, LiberarContexto>;

// The digests, fetched once: a fetch per signature costs a provider lookup
// under a global lock. Never freed, as they serve until the process ends.
const EVP_MD* algoritmo(Hash h) {
  static const std::array<EVP_MD*, 5> algoritmos = [] {
    std::array<EVP_MD*, 5> a{};
    for (Hash x : {Hash::SHA1, Hash::SHA224, Hash::SHA256, Hash::SHA384, Hash::SHA512})
      a[static_cast<std::size_t>(x)] = EVP_MD_fetch(nullptr, nome(x).data(), nullptr);
    return a;
  }();
  return algoritmos[static_cast<std::size_t>(h)];
}

}  // namespace

// Preparing an RSA context (provider lookups, key checks) costs about a tenth
// of the signature itself, so prepared ones are kept for the next call with
// the same options. A context serves one thread at a time: each is taken out
// of the list while in use.
struct internal::ContextosRSA {
  struct Chave {
    Hash hash;
    bool pss;
    int sal;
    bool operator==(const Chave&) const = default;
  };
  static constexpr std::size_t kMaximo = 8;

  std::mutex mu;
  std::vector<std::pair<Chave, ContextoChave>> livres;  // guarded by mu

  ContextoChave tomar(const Chave& k) {
    std::lock_guard trava(mu);
    for (auto it = livres.rbegin(); it != livres.rend(); ++it) {
      if (it->first == k) {
        ContextoChave c = std::move(it->second);
        livres.erase(std::next(it).base());
        return c;
      }
    }
    return nullptr;
  }
  void devolver(const Chave& k, ContextoChave c) {
    std::lock_guard trava(mu);
    if (livres.size() >= kMaximo) livres.erase(livres.begin());
    livres.emplace_back(k, std::move(c));
  }
};

namespace {

Resultado<ContextoChave> prepararRSA(EVP_PKEY* chave, const EVP_MD* md, const OpcoesAssinatura& o,
                                     int sal) {
  ContextoChave ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, chave, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), o.pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) !=
          1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1)
    return falha(core::deOpenSSL("a1: preparar a assinatura RSA"));
  if (o.pss) {
    if (EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), sal) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1)
      return falha(core::deOpenSSL("a1: preparar a assinatura RSA-PSS"));
  }
  return ctx;
}

Resultado<Bytes> assinarRSA(EVP_PKEY* chave, internal::ContextosRSA& contextos,
                            std::span<const std::uint8_t> digest, const OpcoesAssinatura& o) {
  const EVP_MD* md = algoritmo(o.hash);
  if (md == nullptr) return falha(core::deOpenSSL(fmt::format("a1: resumo {}", nome(o.hash))));
  const int sal = o.pss ? (o.saltLength > 0 ? o.saltLength : static_cast<int>(tamanho(o.hash))) : 0;
  const internal::ContextosRSA::Chave k{o.hash, o.pss, sal};
  ContextoChave ctx = contextos.tomar(k);
  if (!ctx) ctx = TRY(prepararRSA(chave, md, o, sal));
  std::size_t n = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &n, digest.data(), digest.size()) != 1)
    return falha(core::deOpenSSL("a1: assinar com RSA"));
  Bytes assinatura(n);
  if (EVP_PKEY_sign(ctx.get(), assinatura.data(), &n, digest.data(), digest.size()) != 1)
    return falha(core::deOpenSSL("a1: assinar com RSA"));
  assinatura.resize(n);
  contextos.devolver(k, std::move(ctx));
  return assinatura;
}

class signerA1 final : public Signer {
 public:
  signerA1(certutil::Certificado certificado, std::shared_ptr<EVP_PKEY> chave, int tipo,
           std::shared_ptr<internal::ContextosRSA> contextos,
           std::shared_ptr<const ChaveECDSA> ecdsa, std::shared_ptr<const ChaveEd25519ph> ed25519)
      : certificado_(std::move(certificado)),
        chave_(std::move(chave)),
        tipo_(tipo),
        contextos_(std::move(contextos)),
        ecdsa_(std::move(ecdsa)),
        ed25519_(std::move(ed25519)) {}

  EVP_PKEY* Public() const override { return certificado_.chavePublica(); }

  Resultado<Bytes> Sign(std::span<const std::uint8_t> digest,
                        const OpcoesAssinatura& opcoes) override {
    if (digest.size() != tamanho(opcoes.hash))
      return falha("a1: resumo de {} bytes, {} tem {}", digest.size(), nome(opcoes.hash),
                   tamanho(opcoes.hash));
    switch (tipo_) {
      case EVP_PKEY_RSA:
        return assinarRSA(chave_.get(), *contextos_, digest, opcoes);
      case EVP_PKEY_EC:
        // Without a prepared key, signing from scratch reports why there is none.
        return ecdsa_ ? ecdsa_->assinar(digest, opcoes.hash)
                      : assinarECDSADeterministico(chave_.get(), digest, opcoes.hash);
      case EVP_PKEY_ED25519:
        // Ed25519ph is defined over SHA-512 only.
        if (opcoes.hash != Hash::SHA512)
          return falha("a1: chaves Ed25519 só assinam resumos SHA-512 (Ed25519ph), não {}",
                       nome(opcoes.hash));
        return ed25519_ ? ed25519_->assinar(digest) : assinarEd25519ph(chave_.get(), digest);
      default:
        return falha("a1: tipo de chave inesperado");
    }
  }

 private:
  const certutil::Certificado certificado_;
  const std::shared_ptr<EVP_PKEY> chave_;
  const int tipo_;
  const std::shared_ptr<internal::ContextosRSA> contextos_;
  const std::shared_ptr<const ChaveECDSA> ecdsa_;        // null for other kinds
  const std::shared_ptr<const ChaveEd25519ph> ed25519_;  // likewise
};

// RFC 3339 to the second in local time with its offset, never "Z":
// "2026-12-14T09:45:00-03:00".
std::string formatarLocal(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const sys_seconds s = floor<seconds>(t);
  const auto tt = static_cast<std::time_t>(s.time_since_epoch().count());
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  // The offset is how far the local civil time runs ahead of UTC at that instant.
  const sys_seconds civil = sys_days{year{tm.tm_year + 1900} / month{unsigned(tm.tm_mon + 1)} /
                                     day{unsigned(tm.tm_mday)}} +
                            hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
  const auto desvio = duration_cast<minutes>(civil - s);
  const auto absoluto = desvio < minutes{0} ? -desvio : desvio;
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{:02d}:{:02d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     desvio < minutes{0} ? '-' : '+', absoluto.count() / 60, absoluto.count() % 60);
}

std::string_view prefixo(std::string_view id) { return id.substr(0, 12); }

// A failed preparation leaves the key unprepared: its signatures then fail
// with the reason, as an unusable key's always did.
template <typename Preparada>
std::shared_ptr<const Preparada> preparar(EVP_PKEY* k, int tipo) {
  if (EVP_PKEY_get_base_id(k) != tipo) return nullptr;
  auto preparada = Preparada::preparar(k);
  return preparada ? std::shared_ptr<const Preparada>(std::move(*preparada)) : nullptr;
}

// Whether a signature takes well under a millisecond of CPU. Measured with
// bench_assinatura (BM_A1_Custo_*), in CPU time per signature: RSA-2048
// 0.32 ms, RSA-3072 2.3 ms, RSA-4096 5.0 ms, ECDSA P-256 0.02 ms, P-384
// 0.9 ms, P-521 0.19 ms (OpenSSL's 64-bit P-521 code; P-384 has none in
// 3.0), Ed25519ph 0.02 ms. OpenSSL also raises each RSA signature to the
// public exponent (to check it) and blinds with it, so the cost grows with the
// exponent's length, which only the modulus bounds: RSA-2048 takes 0.30 ms
// with e = 65537, 0.49 ms with a 256-bit e. Only the usual small ones count.
bool assinaturaBarata(EVP_PKEY* k) {
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA: {
      BIGNUM* e = nullptr;
      if (EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &e) != 1) return false;
      const int bitsE = BN_num_bits(e);
      BN_free(e);
      return EVP_PKEY_get_bits(k) <= 2048 && bitsE <= 32;
    }
    case EVP_PKEY_EC: {
      char grupo[64];
      std::size_t n = 0;
      if (EVP_PKEY_get_group_name(k, grupo, sizeof grupo, &n) != 1) return false;
      const int nid = OBJ_sn2nid(grupo);
      return nid == NID_X9_62_prime256v1 || nid == NID_secp521r1;
    }
    case EVP_PKEY_ED25519:
      return true;
    default:
      return false;  // cannot sign, or too slow
  }
}

}  // namespace

namespace {

bool podeAssinar(EVP_PKEY* k) {
  const int tipo = EVP_PKEY_get_base_id(k);
  return tipo == EVP_PKEY_RSA || tipo == EVP_PKEY_ED25519 ||
         (tipo == EVP_PKEY_EC && EVP_PKEY_get_field_type(k) == NID_X9_62_prime_field);
}

}  // namespace

identidadeA1::identidadeA1(certutil::Certificado certificado, ChavePrivada chave)
    : certificado_(std::move(certificado)),
      chave_(chave.release(), LiberarChave{}),
      contextos_(std::make_shared<internal::ContextosRSA>()),
      ecdsa_(preparar<ChaveECDSA>(chave_.get(), EVP_PKEY_EC)),
      ed25519_(preparar<ChaveEd25519ph>(chave_.get(), EVP_PKEY_ED25519)),
      barata_(assinaturaBarata(chave_.get())),
      tipo_(EVP_PKEY_get_base_id(chave_.get())),
      podeAssinar_(podeAssinar(chave_.get())) {}

Resultado<std::shared_ptr<Signer>> identidadeA1::Signer() {
  if (!podeAssinar_) {
    const char* nomeTipo = EVP_PKEY_get0_type_name(chave_.get());
    return falha("a chave privada do certificado A1 não pode assinar: {}{}",
                 nomeTipo != nullptr ? nomeTipo : "desconhecida",
                 tipo_ == EVP_PKEY_EC ? " sobre corpo binário" : "");
  }
  return std::make_shared<signerA1>(certificado_, chave_, tipo_, contextos_, ecdsa_, ed25519_);
}

GerenciadorA1::GerenciadorA1(OpcoesA1 opcoes) : opcoes_(std::move(opcoes)) {
  carregarProvedoresOpenSSL();
  limpeza_ = std::jthread([this](std::stop_token parar) { limpar(std::move(parar)); });
}

GerenciadorA1::~GerenciadorA1() { Encerrar(); }

std::chrono::steady_clock::time_point GerenciadorA1::agora() const {
  return opcoes_.agora ? opcoes_.agora() : std::chrono::steady_clock::now();
}

logger::Registro& GerenciadorA1::registro() const {
  return opcoes_.registro != nullptr ? *opcoes_.registro : logger::Global();
}

Resultado<certutil::Info> GerenciadorA1::Carregar(std::span<const std::uint8_t> pfx,
                                                  std::string_view senha) {
  if (pfx.size() > kMaxPFXA1)
    return falha("arquivo .pfx grande demais: {} bytes (o máximo é {} bytes)", pfx.size(),
                 kMaxPFXA1);
  // Decoding is slow (key derivation) and needs nothing of the store: no lock.
  auto conteudo = decodificarPFX(pfx, senha);
  if (!conteudo) {
    if (conteudo.error().tipo() == core::TipoErro::NaoEncontrado)
      return falha("arquivo .pfx não contém um certificado válido");
    return falha(
        core::envolver("não foi possível abrir o certificado A1 (senha incorreta ou "
                       "arquivo inválido)",
                       std::move(conteudo).error()));
  }
  const certutil::Certificado certificado = conteudo->certificado;
  if (certificado.der().size() > kMaxCertificadoA1)
    return falha("certificado A1 grande demais: {} bytes (o máximo é {} bytes)",
                 certificado.der().size(), kMaxCertificadoA1);
  if (const int tipo = EVP_PKEY_get_base_id(conteudo->chave.get());
      tipo == EVP_PKEY_RSA || tipo == EVP_PKEY_RSA_PSS) {
    const int bits = EVP_PKEY_get_bits(conteudo->chave.get());
    if (bits > kMaxBitsRSAA1)
      return falha("chave RSA de {} bits não é aceita: o máximo é {} bits", bits, kMaxBitsRSAA1);
  }
  std::string id = certutil::FingerprintID(certificado);
  auto identidade = std::make_shared<identidadeA1>(certificado, std::move(conteudo->chave));
  const auto instante = agora();  // read before the lock
  const auto expiraEm = instante + kValidadeSessaoA1;
  const auto expiraParede =
      (opcoes_.agoraParede ? opcoes_.agoraParede() : std::chrono::system_clock::now()) +
      kValidadeSessaoA1;

  Sessao anterior;                // a replaced session is released after the lock
  std::vector<Sessao> expiradas;  // as are the expired ones removed to make room
  {
    std::lock_guard trava(mu_);
    if (encerrado_) return falha("o armazenamento de certificados A1 foi encerrado");
    if (sessoes_.size() >= kMaxSessoesA1 && !sessoes_.contains(id)) {
      // Expired sessions wait for the next clean-up pass: they never hold a place.
      removerExpiradas(instante, expiradas);
      if (sessoes_.size() >= kMaxSessoesA1)
        return falha(
            "limite de {} certificados A1 em memória atingido: remova um antes de carregar outro",
            kMaxSessoesA1);
    }
    Sessao& s = sessoes_[id];
    anterior = std::exchange(s, Sessao{std::move(identidade), expiraEm});
  }
  registro().Info("certificado A1 carregado em memória: titular={} id={} expira_em={}",
                  core::aspas(certificado.titular()), prefixo(id), formatarLocal(expiraParede));
  return certutil::Descrever(certificado, "A1");
}

bool GerenciadorA1::Descarregar(std::string_view id) {
  Sessao removida;  // released after the lock
  std::lock_guard trava(mu_);
  const auto it = sessoes_.find(id);
  if (it == sessoes_.end()) return false;
  removida = std::move(it->second);
  sessoes_.erase(it);
  return true;
}

std::vector<std::shared_ptr<Identidade>> GerenciadorA1::Listar() const {
  std::lock_guard trava(mu_);
  std::vector<std::shared_ptr<Identidade>> lista;
  lista.reserve(sessoes_.size());
  for (const auto& [id, sessao] : sessoes_) lista.push_back(sessao.identidade);
  return lista;
}

std::shared_ptr<identidadeA1> GerenciadorA1::Buscar(std::string_view id) const {
  std::lock_guard trava(mu_);
  const auto it = sessoes_.find(id);
  return it == sessoes_.end() ? nullptr : it->second.identidade;
}

bool GerenciadorA1::AssinaturaBarata(std::string_view id) const {
  const auto identidade = Buscar(id);
  return identidade && identidade->AssinaturaBarata();
}

void GerenciadorA1::Encerrar() {
  std::call_once(pararUmaVez_, [this] {
    limpeza_.request_stop();
    if (limpeza_.joinable()) limpeza_.join();
  });
  std::map<std::string, Sessao, std::less<>> removidas;  // released after the lock
  std::lock_guard trava(mu_);
  encerrado_ = true;
  removidas.swap(sessoes_);
}

void GerenciadorA1::purgarExpiradas() {
  const auto instante = agora();  // read once, before the lock
  std::vector<Sessao> removidas;  // released after the lock
  std::lock_guard trava(mu_);
  removerExpiradas(instante, removidas);
}

void GerenciadorA1::removerExpiradas(std::chrono::steady_clock::time_point instante,
                                     std::vector<Sessao>& removidas) {
  for (auto it = sessoes_.begin(); it != sessoes_.end();) {
    if (it->second.expiraEm < instante) {
      registro().Info("sessão A1 expirada e removida da memória: {}", prefixo(it->first));
      removidas.push_back(std::move(it->second));
      it = sessoes_.erase(it);
    } else {
      ++it;
    }
  }
}

void GerenciadorA1::limpar(std::stop_token parar) {
  const auto intervalo = std::max(opcoes_.intervaloLimpeza, std::chrono::milliseconds(1));
  std::unique_lock trava(mu_);
  for (;;) {
    // A whole interval after each pass: a slow pass never makes passes pile up.
    acordar_.wait_for(trava, parar, intervalo, [] { return false; });
    if (parar.stop_requested()) return;
    trava.unlock();
    purgarExpiradas();
    trava.lock();
  }
}

}  // namespace orvalis::signer
