// Asks for one PIN through the facility, for tests/desktop/pinentry_test.py.
// Usage: pinentry_demo <descricao> [erro]. Prints "pin <bytes> <SHA-256 in
// hex>" or "falha <codigo> <mensagem>": never the PIN itself.
#include <openssl/sha.h>

#include <fmt/format.h>

#include "platform/certstore/pkcs11/pinentry.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "uso: {} <descricao> [erro]\n", argv[0]);
    return 2;
  }
  namespace pin = orvalis::platform::pin;
  const auto r = pin::pedir({argv[1], argc > 2 ? argv[2] : ""});
  if (!r) {
    fmt::print("falha {} {}\n", r.error().codigo(), r.error().mensagem());
    return 0;
  }
  unsigned char resumo[SHA256_DIGEST_LENGTH];
  SHA256(r->bytes().data(), r->bytes().size(), resumo);
  std::string hex;
  for (const unsigned char b : resumo) hex += fmt::format("{:02x}", b);
  fmt::print("pin {} {}\n", r->bytes().size(), hex);
  return 0;
}
