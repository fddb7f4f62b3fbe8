// The Linux certificate store: the X.509 certificates of every token that
// the PKCS #11 modules of p11-kit's registry show, and their private keys.
// Trust modules (the system's CA roots) and authority certificates are left
// out. A token that needs a login gets it once per insertion, with the PIN
// from a PIN source (the desktop's pinentry), or from its own PIN pad.
//
// Failures carry the Windows status a smart-card key provider gives for the
// same situation, so the agent's messages above the layer are the same:
// their codigo() (adquirirChave) or status (assinar) is one of the numbers
// below, and an acquisition error's message is the cause in Portuguese.
#pragma once

#include <p11-kit/pkcs11.h>

#include <functional>
#include <memory>
#include <vector>

#include "core/erro.hpp"
#include "platform/certstore/certstore.hpp"
#include "platform/certstore/pkcs11/pinentry.hpp"

namespace orvalis::platform::certstore {

// Where a token's PIN comes from. Called with no lock held; it may wait for
// the user as long as it likes.
using FontePin = std::function<core::Resultado<pin::Pin>(const pin::Pedido&)>;

// A store of its own over the registry's modules, loaded and initialised
// here and finalised when the last reference goes. DoSistema() keeps one per
// process, asking through pin::pedir; tests make their own with a scripted
// source. Without any module (or when p11-kit cannot load them) the store
// opens and is empty.
std::shared_ptr<Api> pkcs11(FontePin fonte);

namespace internal {
// The same store over modules given here instead of the registry's: they are
// initialised already, and stay so for as long as the store lives; the store
// neither initialises nor finalises them.
std::shared_ptr<Api> pkcs11DeModulos(FontePin fonte, std::vector<CK_FUNCTION_LIST*> modulos);
}  // namespace internal

inline constexpr Status kPinCancelado = 0x8010006E;    // SCARD_W_CANCELLED_BY_USER
inline constexpr Status kPinIncorreto = 0x8010006B;    // SCARD_W_WRONG_CHV
inline constexpr Status kPinBloqueado = 0x8010006C;    // SCARD_W_CHV_BLOCKED
inline constexpr Status kTokenRemovido = 0x80100069;   // SCARD_W_REMOVED_CARD
inline constexpr Status kSemChave = 0x8009200B;        // CRYPT_E_NO_KEY_PROPERTY
inline constexpr Status kChaveDiferente = 0x80090015;  // NTE_BAD_PUBLIC_KEY
inline constexpr Status kRecusada = 0x80090010;        // NTE_PERM
inline constexpr Status kSemInterface = 0x80090022;    // NTE_SILENT_CONTEXT: no way to ask the PIN
inline constexpr Status kParametro = 0x80090027;       // NTE_INVALID_PARAMETER
inline constexpr Status kHandleInvalido = 0x80090026;  // NTE_INVALID_HANDLE
inline constexpr Status kBufferPequeno = 0x80090028;   // NTE_BUFFER_TOO_SMALL
inline constexpr Status kFalhaInterna = 0x80090020;    // NTE_FAIL
inline constexpr Status kArgumentoInvalido = 87;       // ERROR_INVALID_PARAMETER

}  // namespace orvalis::platform::certstore
