// SHA-256 digests, for checking downloaded kernels and image blobs.
//
// libcrypto is opened at the first digest rather than linked: only guest images
// need it, and loading it would cost every start of the program. A libcrypto
// that cannot be opened is a broken installation: the first digest throws
// std::runtime_error, which ends the program as an internal error.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace retort {

// SHA-256 of `bytes` as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// A SHA-256 computed over data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // The digest as 64 lower-case hexadecimal characters; call once.
  std::string finish_hex();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* c) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

}  // namespace retort
