/*
 * Computes SHA-256 through libcrypto functions taken from the CryptoApi table, which is loaded
 * once, at the first digest. Sha256 owns one digest context from construction until finish_hex
 * reads it out, and sha256_hex runs one over a single buffer.
 */
#include "base/digest.hpp"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

#include "base/shared_library.hpp"

namespace retort {
namespace {

#define RETORT_CRYPTO_FUNCTIONS(X) \
  X(EVP_MD_CTX_new) X(EVP_MD_CTX_free) X(EVP_DigestInit_ex) X(EVP_sha256) X(EVP_DigestUpdate) X(EVP_DigestFinal_ex)

RETORT_LIBRARY_TABLE(CryptoApi, "libcrypto.so.3", RETORT_CRYPTO_FUNCTIONS)

const CryptoApi& crypto() {
  // A function-local static, so it is loaded once even with several threads; a failed load is kept
  // too, and every later digest throws again.
  static const Result<CryptoApi> api = CryptoApi::load();
  if (!api) throw std::runtime_error(fmt::format("{:#}", api.error()));
  return *api;
}

}  // namespace

void Sha256::Free::operator()(evp_md_ctx_st* c) const { crypto().EVP_MD_CTX_free(c); }

Sha256::Sha256() : ctx_(crypto().EVP_MD_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  if (crypto().EVP_DigestInit_ex(ctx_.get(), crypto().EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 initialisation failed");
}

void Sha256::update(std::string_view bytes) {
  // An empty piece adds nothing to the digest, so no call is made for it.
  if (!bytes.empty()) crypto().EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  crypto().EVP_DigestFinal_ex(ctx_.get(), md, &len);
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // Each byte becomes two characters, high four bits first: 0xA7 gives "a7".
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

}  // namespace retort
