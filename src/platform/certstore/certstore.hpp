// The operating system's certificate store and the key provider behind it,
// shaped after the crypt32/NCrypt calls the A3 provider makes: open the
// personal store, enumerate encoded certificates, duplicate and free a
// context, acquire a certificate's private key with flags, sign a digest with
// a padding record and flags, free the key. Status numbers are Windows' own
// (SECURITY_STATUS, GetLastError codes) on every system, so the agent's logic
// above this layer is the same everywhere.
//
// Handles are opaque integers, never 0 when valid. Every store opened must be
// closed, every context obtained from `proximo` that the enumeration did not
// release and every duplicate must be freed, and every key must be freed; the
// layer releases nothing on its own except what `proximo` documents.
//
// Implementations are thread-safe: any operation may run on any thread,
// concurrently with others, as the Windows calls may.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/erro.hpp"

namespace orvalis::platform::certstore {

using Store = std::uintptr_t;     // HCERTSTORE
using Contexto = std::uintptr_t;  // PCCERT_CONTEXT
using Chave = std::uintptr_t;     // NCRYPT_KEY_HANDLE
using Status = std::uint32_t;     // SECURITY_STATUS as an unsigned number; 0 is success

// CryptAcquireCertificatePrivateKey flags.
inline constexpr std::uint32_t kAdquirirCompararChave = 0x4;  // CRYPT_ACQUIRE_COMPARE_KEY_FLAG
inline constexpr std::uint32_t kAdquirirSoNCrypt = 0x40000;   // CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG

// NCryptSignHash flags naming the padding record passed with them.
inline constexpr std::uint32_t kPaddingPkcs1 = 0x2;  // BCRYPT_PAD_PKCS1
inline constexpr std::uint32_t kPaddingPss = 0x8;    // BCRYPT_PAD_PSS

// NTE_NOT_SUPPORTED: what a back end without a key provider answers.
inline constexpr Status kNaoSuportado = 0x80090029;

// The padding records of NCryptSignHash, with exactly Windows' layouts
// (BCRYPT_PKCS1_PADDING_INFO, BCRYPT_PSS_PADDING_INFO) so that the Windows
// back end hands them over as they are. pszAlgId is a NUL-terminated hash
// name as CNG spells it (u"SHA256").
struct bcryptPkcs1PaddingInfo {
  const char16_t* pszAlgId;
};
struct bcryptPssPaddingInfo {
  const char16_t* pszAlgId;
  std::uint32_t cbSalt;
};

struct RespostaAssinatura {
  Status status = 0;
  std::uint32_t escritos = 0;  // pcbResult: the size needed, or the bytes written
};

class Api {
 public:
  virtual ~Api() = default;

  // CertOpenSystemStoreW(0, nome). The error's message is the system's text
  // for the code, alone; its codigo() is the code.
  virtual core::Resultado<Store> abrirStore(std::string_view nome) = 0;

  // CertEnumCertificatesInStore: the context after `anterior` (0: the first),
  // or 0 after the last. Releases `anterior` in every case, so a loop that
  // runs to the end frees nothing itself; one that stops early frees the
  // context it holds.
  virtual Contexto proximo(Store store, Contexto anterior) = 0;

  // The certificate's encoded bytes, valid while `contexto` is.
  virtual std::span<const std::uint8_t> bytes(Contexto contexto) = 0;

  // CertDuplicateCertificateContext: a reference of its own, freed apart.
  virtual Contexto duplicar(Contexto contexto) = 0;
  // CertFreeCertificateContext.
  virtual bool liberar(Contexto contexto) = 0;

  // CertCloseStore(store, 0).
  virtual bool fecharStore(Store store) = 0;

  // CryptAcquireCertificatePrivateKey(contexto, flags, ...) for an NCrypt
  // key, which may show the provider's PIN dialog. The key is the caller's
  // to free. The error is as abrirStore's (GetLastError's code and text).
  virtual core::Resultado<Chave> adquirirChave(Contexto contexto, std::uint32_t flags) = 0;

  // NCryptSignHash(chave, infoPadding, digest, saida, flags). `infoPadding`
  // is null or points to the record the flags name. An empty `saida` with a
  // null data pointer asks for the size. May block while the provider waits
  // for the user (PIN dialog).
  virtual RespostaAssinatura assinar(Chave chave, const void* infoPadding,
                                     std::span<const std::uint8_t> digest,
                                     std::span<std::uint8_t> saida, std::uint32_t flags) = 0;

  // NCryptFreeObject.
  virtual Status liberarChave(Chave chave) = 0;
};

// The operating system's back end: crypt32 and NCrypt on Windows; on Linux,
// the tokens of p11-kit's registry.
std::shared_ptr<Api> DoSistema();

// The agent is stopping: PIN dialogs the back end opened itself are closed,
// and the calls waiting on them end as cancelled by the user. Windows' key
// providers show and own their dialogs; there this does nothing.
void InterromperPedidosDePin();

}  // namespace orvalis::platform::certstore
