#include "sandbox/egress.hpp"

namespace retort {

std::string_view egress_protocol_text(EgressProtocol protocol) {
  switch (protocol) {
    case EgressProtocol::Http: return "http";
    case EgressProtocol::Https: return "https";
    case EgressProtocol::RawTcp: return "raw_tcp";
    case EgressProtocol::Dns: return "dns";
  }
  return "raw_tcp";
}

}  // namespace retort
