// The HTTPS listener's certificate: the user's own PEM pair when one is
// configured, otherwise the agent's self-signed pair kept in "tls" inside the
// data folder, created on first use and replaced when 30 days or fewer of
// validity remain.
//
// Nothing is held between calls; the files are the only state. The functions
// take no locks: call them from one task (the service is built once).
#pragma once

#include <openssl/evp.h>
#include <openssl/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/codificacao.hpp"
#include "core/dono.hpp"
#include "core/erro.hpp"

namespace orvalis::tlsutil {

// A certificate chain and the leaf's private key, owned by the holder.
// Move-only.
struct ParCertificado {
  std::vector<core::Bytes> cadeia;  // DER certificates, leaf first
  core::Dono<EVP_PKEY, EVP_PKEY_free> chave;
};

// The pair to serve. `certUsuario` and `chaveUsuario` name the user's PEM
// files (empty: none); they are used, with their load error if any, only when
// both are set and both files exist. `dominio`, when not empty, is added as a
// DNS name to a newly generated certificate.
core::Resultado<ParCertificado> ObterCertificado(const std::string& pastaDados,
                                                 const std::string& certUsuario,
                                                 const std::string& chaveUsuario,
                                                 const std::string& dominio);

// Installs the pair (leaf, chain, key) in `ctx`, which should hold no other
// certificate; fails when the key does not match the leaf. `ctx` keeps its own
// references, so `par` may be destroyed afterwards.
core::Resultado<void> Instalar(SSL_CTX* ctx, const ParCertificado& par);

namespace internal {

// Whether the leaf parses and `agora` is strictly before its notAfter minus
// 30 days. notBefore is not examined.
bool aindaValido(const ParCertificado& par, std::chrono::system_clock::time_point agora);

// Makes a new P-256 key and self-signed certificate valid from `agora` − 1 h
// to `agora` + 2 calendar years, and writes `crt` (PEM "CERTIFICATE") then
// `key` (PEM "EC PRIVATE KEY"), both with mode 0600.
core::Resultado<void> gerarAutoAssinado(const std::string& crt, const std::string& key,
                                        const std::string& dominio,
                                        std::chrono::system_clock::time_point agora);

// ObterCertificado with the clock given.
core::Resultado<ParCertificado> obterCertificado(const std::string& pastaDados,
                                                 const std::string& certUsuario,
                                                 const std::string& chaveUsuario,
                                                 const std::string& dominio,
                                                 std::chrono::system_clock::time_point agora);

// Every "CERTIFICATE" block of `crt` in order, and the first private key of
// `key` (PKCS #1 RSA, SEC 1 EC or PKCS #8); fails unless the key matches the
// first certificate.
core::Resultado<ParCertificado> carregarPar(const std::string& crt, const std::string& key);

}  // namespace internal

}  // namespace orvalis::tlsutil
