// The digest of a message with one of the agent's hash choices, made by OpenSSL.
#pragma once

#include <openssl/evp.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/codificacao.hpp"
#include "signer/hash.hpp"

namespace orvalis::teste {

inline core::Bytes resumo(signer::Hash h, std::string_view mensagem) {
  core::Bytes saida(signer::tamanho(h));
  std::size_t n = 0;
  if (EVP_Q_digest(nullptr, std::string(signer::nome(h)).c_str(), nullptr, mensagem.data(),
                   mensagem.size(), saida.data(), &n) != 1 ||
      n != saida.size()) {
    throw std::runtime_error("resumo");
  }
  return saida;
}

}  // namespace orvalis::teste
