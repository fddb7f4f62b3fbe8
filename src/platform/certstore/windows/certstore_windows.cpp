#include <windows.h>
// The crypto headers need the types of windows.h first.
#include <bcrypt.h>
#include <ncrypt.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "platform/base/erro_windows.hpp"
#include "platform/base/texto_windows.hpp"
#include "platform/certstore/certstore.hpp"

namespace orvalis::platform::certstore {

// The portable records are handed to NCryptSignHash as they are.
static_assert(sizeof(wchar_t) == sizeof(char16_t));
static_assert(sizeof(bcryptPkcs1PaddingInfo) == sizeof(BCRYPT_PKCS1_PADDING_INFO));
static_assert(offsetof(bcryptPkcs1PaddingInfo, pszAlgId) ==
              offsetof(BCRYPT_PKCS1_PADDING_INFO, pszAlgId));
static_assert(sizeof(bcryptPssPaddingInfo) == sizeof(BCRYPT_PSS_PADDING_INFO));
static_assert(offsetof(bcryptPssPaddingInfo, pszAlgId) ==
              offsetof(BCRYPT_PSS_PADDING_INFO, pszAlgId));
static_assert(offsetof(bcryptPssPaddingInfo, cbSalt) == offsetof(BCRYPT_PSS_PADDING_INFO, cbSalt));
static_assert(sizeof(bcryptPssPaddingInfo::cbSalt) == sizeof(ULONG));
static_assert(kAdquirirCompararChave == CRYPT_ACQUIRE_COMPARE_KEY_FLAG);
static_assert(kAdquirirSoNCrypt == CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG);
static_assert(kPaddingPkcs1 == BCRYPT_PAD_PKCS1);
static_assert(kPaddingPss == BCRYPT_PAD_PSS);
static_assert(kNaoSuportado == static_cast<Status>(NTE_NOT_SUPPORTED));
static_assert(sizeof(Store) == sizeof(HCERTSTORE) && sizeof(Chave) == sizeof(NCRYPT_KEY_HANDLE));

namespace {

// The layer's errors carry the system's text alone, as the caller adds its
// own context; deWindows is still the one place that reads that text.
core::Erro erroDoSistema(DWORD codigo, std::string_view operacao) {
  const core::Erro e = deWindows(codigo, operacao);
  std::string_view texto = e.mensagem();
  texto.remove_prefix(std::min(texto.size(), operacao.size() + 2));
  return core::Erro(std::string(texto), e.tipo(), e.codigo());
}

PCCERT_CONTEXT ctx(Contexto c) { return reinterpret_cast<PCCERT_CONTEXT>(c); }
Contexto handle(PCCERT_CONTEXT c) { return reinterpret_cast<Contexto>(c); }

class ApiWindows final : public Api {
 public:
  core::Resultado<Store> abrirStore(std::string_view nome) override {
    const std::wstring w = paraUtf16(nome);
    HCERTSTORE s = CertOpenSystemStoreW(0, w.c_str());
    if (s == nullptr) return std::unexpected(erroDoSistema(GetLastError(), "CertOpenSystemStoreW"));
    return reinterpret_cast<Store>(s);
  }

  Contexto proximo(Store store, Contexto anterior) override {
    // NULL both at the end and on a failure; either way nothing more can be read.
    return handle(CertEnumCertificatesInStore(reinterpret_cast<HCERTSTORE>(store), ctx(anterior)));
  }

  std::span<const std::uint8_t> bytes(Contexto contexto) override {
    const CERT_CONTEXT* c = ctx(contexto);
    return {c->pbCertEncoded, c->cbCertEncoded};
  }

  Contexto duplicar(Contexto contexto) override {
    return handle(CertDuplicateCertificateContext(ctx(contexto)));
  }

  bool liberar(Contexto contexto) override {
    return CertFreeCertificateContext(ctx(contexto)) != FALSE;
  }

  bool fecharStore(Store store) override {
    return CertCloseStore(reinterpret_cast<HCERTSTORE>(store), 0) != FALSE;
  }

  core::Resultado<Chave> adquirirChave(Contexto contexto, std::uint32_t flags) override {
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE h = 0;
    DWORD especie = 0;
    BOOL doChamador = FALSE;
    if (!CryptAcquireCertificatePrivateKey(ctx(contexto), flags, nullptr, &h, &especie,
                                           &doChamador)) {
      return std::unexpected(erroDoSistema(GetLastError(), "CryptAcquireCertificatePrivateKey"));
    }
    // Only an NCrypt key the caller owns fits this interface; a cached
    // handle belongs to the context and a CryptoAPI one cannot sign here.
    if (especie != CERT_NCRYPT_KEY_SPEC || !doChamador) {
      if (doChamador) CryptReleaseContext(static_cast<HCRYPTPROV>(h), 0);
      return std::unexpected(erroDoSistema(static_cast<DWORD>(NTE_NOT_SUPPORTED),
                                           "CryptAcquireCertificatePrivateKey"));
    }
    return static_cast<Chave>(h);
  }

  RespostaAssinatura assinar(Chave chave, const void* infoPadding,
                             std::span<const std::uint8_t> digest, std::span<std::uint8_t> saida,
                             std::uint32_t flags) override {
    DWORD escritos = 0;
    // NCrypt reads the record the flags name and never writes the digest.
    const SECURITY_STATUS st =
        NCryptSignHash(static_cast<NCRYPT_KEY_HANDLE>(chave), const_cast<void*>(infoPadding),
                       const_cast<PBYTE>(digest.data()), static_cast<DWORD>(digest.size()),
                       saida.data(), static_cast<DWORD>(saida.size()), &escritos, flags);
    return {static_cast<Status>(st), static_cast<std::uint32_t>(escritos)};
  }

  Status liberarChave(Chave chave) override {
    return static_cast<Status>(NCryptFreeObject(static_cast<NCRYPT_HANDLE>(chave)));
  }
};

}  // namespace

std::shared_ptr<Api> DoSistema() { return std::make_shared<ApiWindows>(); }

void InterromperPedidosDePin() {}

}  // namespace orvalis::platform::certstore
