// A TLS ClientHello made by hand, for tests of what reads one.
#pragma once

#include <string>
#include <vector>

namespace retort::testing {

// One TLS record holding a ClientHello whose server_name extension lists
// `names` (none: no such extension), as a client builds one. With `whole`
// false the record's length covers the handshake message's header and all but
// its last three bytes, so the hello runs past its record.
std::string tls_client_hello(const std::vector<std::string>& names, bool whole = true);

// One TLS record holding a TLS 1.3 ClientHello naming `name` that offers
// x25519 and secp256r1 and, with `x25519_share`, a key share for x25519 (else
// none, so a server must ask it to retry).
std::string tls13_client_hello(const std::string& name, bool x25519_share);

// Whether a TLS handshake record's payload is a ServerHello, and whether that
// is a HelloRetryRequest.
bool is_server_hello(const std::string& payload);
bool is_hello_retry_request(const std::string& payload);

}  // namespace retort::testing
