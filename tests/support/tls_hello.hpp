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

}  // namespace retort::testing
