/*
 * Lists the certificates in the Windows "MY" store and signs digests with the private key of a
 * chosen one through CNG. Listing yields descriptions that cannot sign. A lookup by identifier
 * yields an identity holding its own certificate context, and the key is acquired only when that
 * identity is first asked for a signer. Identity and signers share the key handle by reference
 * count, so closing the identity leaves signers already handed out working. Signatures from EC
 * keys are converted from raw r and s to DER before they are returned; RSA ones go back as CNG
 * wrote them.
 */
#include "signer/provedor_a3.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <openssl/evp.h>

#include "logger/logger.hpp"

namespace orvalis::signer {
namespace {

namespace cs = platform::certstore;
using core::Bytes;
using core::falha;
using core::Resultado;

constexpr std::string_view kNomeStore = "MY";
// Without SILENT the token may ask for its PIN; without CACHE the key handle
// is ours alone to free.
constexpr std::uint32_t kFlagsAdquirir = cs::kAdquirirSoNCrypt | cs::kAdquirirCompararChave;

// The store, closed on every way out.
class StoreAberto {
 public:
  // Takes over a handle that is already open. The interface is held by reference, so it must
  // outlive this object; the callers' own shared pointer sees to that.
  StoreAberto(cs::Api& api, cs::Store s) : api_(api), s_(s) {}
  ~StoreAberto() { (void)api_.fecharStore(s_); }
  StoreAberto(const StoreAberto&) = delete;
  StoreAberto& operator=(const StoreAberto&) = delete;
  cs::Store handle() const { return s_; }

 private:
  cs::Api& api_;
  cs::Store s_;
};

Resultado<cs::Store> abrirStore(cs::Api& api) {
  auto s = api.abrirStore(kNomeStore);
  if (!s) return falha(core::envolver("abrir certificate store \"MY\" do Windows", s.error()));
  return *s;
}

// A walk over the store. Each step releases the previous context; stopping
// early frees the current one, which the walk would otherwise have released.
class Enumeracao {
 public:
  // Must be declared after the StoreAberto it walks: destruction runs in reverse, so the current
  // context is released before the store closes.
  Enumeracao(cs::Api& api, cs::Store s) : api_(api), s_(s) {}
  ~Enumeracao() {
    if (atual_ != 0) (void)api_.liberar(atual_);
  }
  Enumeracao(const Enumeracao&) = delete;
  Enumeracao& operator=(const Enumeracao&) = delete;

  // A context of 0 starts the walk, and getting 0 back ends it, leaving the destructor nothing to
  // free.
  bool avancar() {
    atual_ = api_.proximo(s_, atual_);
    return atual_ != 0;
  }
  cs::Contexto atual() const { return atual_; }
  // The view belongs to the current context and is good only until the next avancar or the end of
  // the walk.
  std::span<const std::uint8_t> bytes() const { return api_.bytes(atual_); }

 private:
  cs::Api& api_;
  cs::Store s_;
  cs::Contexto atual_ = 0;
};

// One reference to a certificate context or one key handle, released when
// the last holder lets go, so that a signer in the middle of a PIN dialog
// never sees its key freed under it.
class ContextoDono {
 public:
  ContextoDono(std::shared_ptr<cs::Api> api, cs::Contexto c) : api_(std::move(api)), c_(c) {}
  ~ContextoDono() { (void)api_->liberar(c_); }
  ContextoDono(const ContextoDono&) = delete;
  ContextoDono& operator=(const ContextoDono&) = delete;
  cs::Contexto handle() const { return c_; }

 private:
  // Shared rather than referenced: an identity may outlive the provider that made it, and the
  // release in the destructor still needs the interface.
  std::shared_ptr<cs::Api> api_;
  cs::Contexto c_;
};

class ChaveDona {
 public:
  ChaveDona(std::shared_ptr<cs::Api> api, cs::Chave k) : api_(std::move(api)), k_(k) {}
  ~ChaveDona() { (void)api_->liberarChave(k_); }
  ChaveDona(const ChaveDona&) = delete;
  ChaveDona& operator=(const ChaveDona&) = delete;
  cs::Api& api() const { return *api_; }
  cs::Chave handle() const { return k_; }

 private:
  std::shared_ptr<cs::Api> api_;
  cs::Chave k_;
};

// SHA-224 gets no name, which lets Sign refuse it before the token is involved. The views cover
// whole string literals, so their data stays valid for the life of the process.
std::optional<std::u16string_view> nomeCNG(Hash h) {
  switch (h) {
    case Hash::SHA1:
      return u"SHA1";
    case Hash::SHA256:
      return u"SHA256";
    case Hash::SHA384:
      return u"SHA384";
    case Hash::SHA512:
      return u"SHA512";
    case Hash::SHA224:
      break;
  }
  return std::nullopt;
}

// NCryptSignHash's two calls: the size, then the signature into a buffer of
// that size, cut to what was written.
Resultado<Bytes> assinarEmDuasChamadas(const ChaveDona& chave, const void* padding,
                                       std::span<const std::uint8_t> digest, std::uint32_t flags) {
  // The empty output buffer is what makes this a size query. Padding and flags must be the same in
  // both calls, or the size may not fit the signature.
  const cs::RespostaAssinatura consulta =
      chave.api().assinar(chave.handle(), padding, digest, {}, flags);
  if (consulta.status != 0) {
    return falha(core::Erro(
        fmt::format("NCryptSignHash (consulta de tamanho) falhou: 0x{:X}", consulta.status),
        core::TipoErro::Geral, static_cast<int>(consulta.status)));
  }
  // With a size of 0 the second call would also get an empty buffer and be another query, whose
  // success would pass for a signature.
  if (consulta.escritos == 0) {
    return falha("NCryptSignHash (consulta de tamanho) informou uma assinatura de 0 bytes");
  }
  Bytes assinatura(consulta.escritos);
  const cs::RespostaAssinatura r =
      chave.api().assinar(chave.handle(), padding, digest, assinatura, flags);
  if (r.status != 0) {
    return falha(core::Erro(
        fmt::format("token/certificado recusou a assinatura (NCryptSignHash 0x{:X})", r.status),
        core::TipoErro::Geral, static_cast<int>(r.status)));
  }
  // The min keeps resize from padding with zeros should the reported count exceed the buffer: with
  // 256 bytes allocated, 300 reported leaves 256, and 250 cuts to 250.
  assinatura.resize(std::min<std::size_t>(r.escritos, assinatura.size()));
  return assinatura;
}

// The signer of an identity found by BuscarPorID.
class chaveCNG final : public Signer {
 public:
  chaveCNG(certutil::Certificado c, std::shared_ptr<const ChaveDona> chave)
      : cert_(std::move(c)), chave_(std::move(chave)) {}

  // The pointer belongs to this signer's own copy of the certificate, so it stays usable after the
  // identity is gone, but not after the signer is.
  EVP_PKEY* Public() const override { return cert_.chavePublica(); }

  Resultado<Bytes> Sign(std::span<const std::uint8_t> digest,
                        const OpcoesAssinatura& opcoes) override {
    const auto nomeAlg = nomeCNG(opcoes.hash);
    if (!nomeAlg) {
      return falha("algoritmo de hash não suportado pelo provedor CNG: {}", nome(opcoes.hash));
    }
    // CNG wants a NUL-terminated name; the table's literals are.
    const char16_t* alg = nomeAlg->data();
    EVP_PKEY* pub = cert_.chavePublica();
    // A certificate without a usable public key maps to EVP_PKEY_NONE and ends in the default
    // refusal instead of dereferencing null.
    switch (pub != nullptr ? EVP_PKEY_get_base_id(pub) : EVP_PKEY_NONE) {
      case EVP_PKEY_EC: {
        // ECDSA takes no padding structure, so neither the hash name nor the PSS options reach CNG
        // here.
        const Bytes bruta = TRY(assinarEmDuasChamadas(*chave_, nullptr, digest, 0));
        return ecdsaBrutaParaDER(bruta);
      }
      case EVP_PKEY_RSA:
        if (opcoes.pss) {
          // The structure only has to live through both calls, which finish before this scope
          // ends. A saltLength of 0 with SHA-256 becomes 32; a saltLength of 20 is passed as 20.
          const cs::bcryptPssPaddingInfo info{
              alg, opcoes.saltLength > 0 ? static_cast<std::uint32_t>(opcoes.saltLength)
                                         : static_cast<std::uint32_t>(tamanho(opcoes.hash))};
          return assinarEmDuasChamadas(*chave_, &info, digest, cs::kPaddingPss);
        } else {
          const cs::bcryptPkcs1PaddingInfo info{alg};
          return assinarEmDuasChamadas(*chave_, &info, digest, cs::kPaddingPkcs1);
        }
      default:
        return falha("tipo de chave pública não suportado para assinatura via CNG");
    }
  }

 private:
  const certutil::Certificado cert_;
  const std::shared_ptr<const ChaveDona> chave_;
};

// What Listar returns: a description, never a key.
class identidadeCNGInfo final : public Identidade {
 public:
  explicit identidadeCNGInfo(certutil::Certificado c) : cert_(std::move(c)) {}
  const certutil::Certificado& Certificado() const override { return cert_; }
  // No context or key is held, so there is nothing to release.
  void Fechar() override {}
  Resultado<std::shared_ptr<signer::Signer>> Signer() override {
    return falha("identidade de listagem não pode assinar — use BuscarPorID");
  }
  std::string_view Tipo() const override { return "A3"; }

 private:
  const certutil::Certificado cert_;
};

// Goes from open without a key, to open with a key, to closed. A null contexto_ means closed, and
// nothing sets it again; chave_ is non-null only while contexto_ is.
class identidadeCNG final : public Identidade {
 public:
  identidadeCNG(std::shared_ptr<cs::Api> api, certutil::Certificado c, cs::Contexto contexto)
      : api_(std::move(api)),
        cert_(std::move(c)),
        contexto_(std::make_shared<const ContextoDono>(api_, contexto)) {}
  ~identidadeCNG() override { Fechar(); }
  identidadeCNG(const identidadeCNG&) = delete;
  identidadeCNG& operator=(const identidadeCNG&) = delete;

  const certutil::Certificado& Certificado() const override { return cert_; }
  std::string_view Tipo() const override { return "A3"; }

  // Moving the pointers out leaves both members null, so a second call, or the destructor after an
  // explicit close, finds nothing to do. A signer still holding the key postpones its release.
  void Fechar() override {
    std::shared_ptr<const ChaveDona> chave;
    std::shared_ptr<const ContextoDono> contexto;
    {
      std::lock_guard trava(mu_);
      chave = std::move(chave_);
      contexto = std::move(contexto_);
    }
    // Released here, outside the lock: the key first, then the context.
    chave.reset();
    contexto.reset();
  }

  Resultado<std::shared_ptr<signer::Signer>> Signer() override {
    std::shared_ptr<const ContextoDono> contexto;
    {
      std::lock_guard trava(mu_);
      // Reusing the key spares a second acquisition.
      if (chave_) return std::make_shared<chaveCNG>(cert_, chave_);
      contexto = contexto_;
    }
    if (!contexto) return falha("identidade A3 já foi fechada");
    // Acquired without the lock: the provider may wait for the user.
    auto h = api_->adquirirChave(contexto->handle(), kFlagsAdquirir);
    if (!h) {
      return falha(core::envolver(
          "acessar chave privada do certificado no token (PIN cancelado ou token removido?)",
          h.error()));
    }
    auto nova = std::make_shared<const ChaveDona>(api_, *h);
    std::shared_ptr<const ChaveDona> usar;
    {
      std::lock_guard trava(mu_);
      // Checked again because Fechar may have run during the wait. In that case usar stays null,
      // the new key is not stored, and it is freed on return.
      if (contexto_) {
        if (!chave_) chave_ = nova;  // a concurrent call may have won; then ours is freed below
        usar = chave_;
      }
    }
    if (!usar) return falha("identidade A3 já foi fechada");
    return std::make_shared<chaveCNG>(cert_, std::move(usar));
  }

 private:
  // Must stay declared before contexto_, whose initializer reads this member after the
  // constructor's parameter has been moved from.
  const std::shared_ptr<cs::Api> api_;
  const certutil::Certificado cert_;
  std::mutex mu_;  // guards contexto_ and chave_
  std::shared_ptr<const ContextoDono> contexto_;
  std::shared_ptr<const ChaveDona> chave_;
};

// A DER length.
void escreverTamanho(Bytes& saida, std::size_t n) {
  // Below 128 the length is a single byte. Above that, a first byte of 0x80 plus the count of
  // length bytes precedes them: 136 gives 81 88, and 300 gives 82 01 2C.
  if (n < 0x80) {
    saida.push_back(static_cast<std::uint8_t>(n));
    return;
  }
  std::uint8_t b[sizeof n];
  int k = 0;
  // Collects the bytes lowest first; the loop after the prefix writes them back highest first, as
  // DER wants.
  for (; n != 0; n >>= 8) b[k++] = static_cast<std::uint8_t>(n);
  saida.push_back(static_cast<std::uint8_t>(0x80 | k));
  while (k > 0) saida.push_back(b[--k]);
}

// A non-negative INTEGER in its minimal form.
Bytes inteiroDER(std::span<const std::uint8_t> v) {
  while (!v.empty() && v.front() == 0) v = v.subspan(1);
  // A leading 1 bit would read as negative, so 80 becomes 02 02 00 80. A value that was all zeros
  // has been stripped to nothing and needs this byte as its content: 02 01 00.
  const bool zeroAFrente = v.empty() || (v.front() & 0x80) != 0;
  Bytes saida{0x02};
  escreverTamanho(saida, v.size() + (zeroAFrente ? 1 : 0));
  if (zeroAFrente) saida.push_back(0x00);
  saida.insert(saida.end(), v.begin(), v.end());
  return saida;
}

}  // namespace

// Expects r and s at equal width, one after the other. For the two bytes 01 80, r becomes 02 01 01
// and s becomes 02 02 00 80, giving 30 07 followed by both.
Resultado<Bytes> ecdsaBrutaParaDER(std::span<const std::uint8_t> bruta) {
  if (bruta.size() < 2) return falha("assinatura ECDSA vazia devolvida pelo token");
  const std::size_t metade = bruta.size() / 2;
  const Bytes r = inteiroDER(bruta.first(metade));
  const Bytes s = inteiroDER(bruta.subspan(metade));
  Bytes saida{0x30};
  escreverTamanho(saida, r.size() + s.size());
  saida.insert(saida.end(), r.begin(), r.end());
  saida.insert(saida.end(), s.begin(), s.end());
  return saida;
}

ProvedorA3::ProvedorA3(std::shared_ptr<platform::certstore::Api> api) : api_(std::move(api)) {}

// Acquires no key, so listing does not by itself open a PIN dialog. An unreadable certificate is
// logged and skipped so that it does not hide the others.
Resultado<std::vector<std::shared_ptr<Identidade>>> ProvedorA3::Listar() const {
  const StoreAberto store(*api_, TRY(abrirStore(*api_)));
  std::vector<std::shared_ptr<Identidade>> ids;
  for (Enumeracao e(*api_, store.handle()); e.avancar();) {
    auto c = certutil::Certificado::deDER(e.bytes());
    if (!c) {
      logger::Warn("ignorando certificado A3 ilegível no store: {}", c.error());
      continue;
    }
    ids.push_back(std::make_shared<identidadeCNGInfo>(std::move(*c)));
  }
  return ids;
}

Resultado<std::shared_ptr<Identidade>> ProvedorA3::BuscarPorID(std::string_view id) const {
  const StoreAberto store(*api_, TRY(abrirStore(*api_)));
  Enumeracao e(*api_, store.handle());
  while (e.avancar()) {
    // The identifier is the hash of these very bytes, so only a match is parsed.
    if (certutil::FingerprintID(e.bytes()) != id) continue;
    auto c = certutil::Certificado::deDER(e.bytes());
    if (!c) continue;
    // The walk frees its current context when this function returns, so the identity is given a
    // duplicate to own.
    return std::make_shared<identidadeCNG>(api_, std::move(*c), api_->duplicar(e.atual()));
  }
  return falha("certificado não encontrado ou não está mais disponível");
}

}  // namespace orvalis::signer
