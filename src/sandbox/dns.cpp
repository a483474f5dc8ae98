#include "sandbox/dns.hpp"

#include <sys/socket.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <fstream>
#include <memory>
#include <sstream>

#include "agent/agent_line.hpp"
#include "base/json_out.hpp"
#include "base/text.hpp"

namespace retort {

using asio::ip::udp;

namespace {

constexpr std::size_t kHeaderBytes = 12;
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::uint16_t kRcodeRefused = 5;

std::uint16_t read_u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                    static_cast<unsigned char>(bytes[at + 1]));
}

void append_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

// One byte of a label as text: ASCII lower-cased, 0x80-0xFF as the Latin-1 character.
void append_name_byte(std::string& name, unsigned char byte) {
  if (byte >= 0x80) {
    name.push_back(static_cast<char>(0xC0 | (byte >> 6)));
    name.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
  } else {
    name.push_back(static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte));
  }
}

}  // namespace

Result<DnsQuery, DnsParseError> dns_question_names(std::string_view packet) {
  if (packet.size() < kHeaderBytes) return fail(DnsParseError::TooShort);
  DnsQuery query;
  query.id = read_u16(packet, 0);
  query.flags = read_u16(packet, 2);
  query.qdcount = read_u16(packet, 4);
  query.ancount = read_u16(packet, 6);
  query.nscount = read_u16(packet, 8);
  query.arcount = read_u16(packet, 10);
  if (query.qdcount == 0) return fail(DnsParseError::NoQuestions);

  std::size_t at = kHeaderBytes;
  for (unsigned q = 0; q < query.qdcount; ++q) {
    if (at >= packet.size()) return fail(DnsParseError::Truncated);
    DnsQuestion question;
    std::size_t name_bytes = 0;
    for (;;) {
      const auto length = static_cast<unsigned char>(packet[at]);
      if (length >= 64) return fail(DnsParseError::LabelTooLong);
      if (length == 0) break;
      if (at + 1 + length > packet.size()) return fail(DnsParseError::Truncated);
      name_bytes += length + 1u;
      if (name_bytes > kMaxNameBytes) return fail(DnsParseError::NameTooLong);
      if (!question.name.empty()) question.name.push_back('.');
      for (std::size_t i = at + 1; i < at + 1 + length; ++i) {
        append_name_byte(question.name, static_cast<unsigned char>(packet[i]));
      }
      at += 1 + length;
      if (at >= packet.size()) return fail(DnsParseError::Truncated);
    }
    if (at + 5 > packet.size()) return fail(DnsParseError::Truncated);
    question.qtype = read_u16(packet, at + 1);
    question.qclass = read_u16(packet, at + 3);
    at += 5;
    query.questions.push_back(std::move(question));
  }
  query.end = at;
  return query;
}

Result<std::string, DnsParseError> dns_refused_reply(std::string_view query) {
  auto parsed = dns_question_names(query);
  if (!parsed) return fail(parsed.error());
  std::string reply;
  reply.reserve(parsed->end);
  append_u16(reply, parsed->id);
  append_u16(reply, static_cast<std::uint16_t>((parsed->flags & 0x7900) | 0x8000 | kRcodeRefused));
  append_u16(reply, parsed->qdcount);
  append_u16(reply, 0);
  append_u16(reply, 0);
  append_u16(reply, 0);
  reply.append(query.substr(kHeaderBytes, parsed->end - kHeaderBytes));
  return reply;
}

awaitable<Result<std::string>> dns_forward_upstream(std::string_view query, const DnsConfig& config) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket socket(ex);
  asio::error_code ec;
  socket.open(config.upstream.protocol(), ec);
  if (!ec) socket.bind(udp::endpoint(config.upstream.protocol(), 0), ec);
  if (ec) co_return fail(Error(ec.message()).context("bind DNS upstream socket"));
  // Connected: the kernel drops datagrams from anyone but the upstream.
  socket.connect(config.upstream, ec);
  if (ec) co_return fail(Error(ec.message()).context("connect DNS upstream"));
  auto [send_ec, sent] = co_await socket.async_send(asio::buffer(query.data(), query.size()), use_tuple);
  if (send_ec) co_return fail(Error(send_ec.message()).context("send DNS query upstream"));

  auto answer = std::make_unique_for_overwrite<char[]>(kDnsMaxDatagram);
  asio::steady_timer timer(ex, config.timeout);
  using namespace asio::experimental::awaitable_operators;
  auto receive = socket.async_receive(asio::buffer(answer.get(), kDnsMaxDatagram), use_tuple);
  auto expire = timer.async_wait(use_tuple);
  auto outcome = co_await (std::move(receive) || std::move(expire));
  if (outcome.index() == 1) co_return fail("DNS upstream timed out");
  auto [receive_ec, received] = std::get<0>(outcome);
  if (receive_ec) co_return fail(Error(receive_ec.message()).context("receive DNS answer"));
  co_return std::string(answer.get(), received);
}

udp::endpoint dns_upstream_from_resolv_conf(const std::filesystem::path& resolv_conf) {
  // A well-known public resolver, when the system names none.
  const udp::endpoint fallback(asio::ip::make_address_v4("1.1.1.1"), 53);
  std::ifstream in(resolv_conf, std::ios::binary);
  if (!in) return fallback;
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  if (!in.good() && !in.eof()) return fallback;
  if (!is_valid_utf8(text)) return fallback;

  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    line = line.substr(0, line.find('#'));
    line = trim_white_space(line);
    if (line.empty() || line.front() == ';') continue;

    constexpr std::string_view kBlanks = " \t\n\f\r";
    std::size_t word_end = line.find_first_of(kBlanks);
    if (ascii_lower(line.substr(0, word_end)) != "nameserver" || word_end == std::string_view::npos) continue;
    std::string_view after = line.substr(word_end);
    std::size_t start = after.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) continue;
    after = after.substr(start);
    std::string word(after.substr(0, after.find_first_of(kBlanks)));
    // A zone suffix ("fe80::1%eth0") names an interface of the system, not an address.
    if (word.find('%') != std::string::npos) continue;
    asio::error_code ec;
    auto address = asio::ip::make_address(word, ec);
    if (!ec) return udp::endpoint(address, 53);
  }
  return fallback;
}

awaitable<void> handle_dns_query(std::string packet, udp::endpoint peer, Allowlist allowlist,
                                 std::shared_ptr<const DnsConfig> config, std::shared_ptr<udp::socket> socket,
                                 std::shared_ptr<EgressQueue> events) {
  auto query = dns_question_names(packet);
  if (!query) co_return;

  std::string reply;
  const DnsQuestion* refused = nullptr;
  for (const DnsQuestion& question : query->questions) {
    if (!host_allowed(allowlist, question.name)) {
      refused = &question;
      break;
    }
  }
  if (refused) {
    send_egress_event(*events, EgressEvent{refused->name, fmt::format("DNS query denied (qtype={})", refused->qtype),
                                           EgressProtocol::Dns});
    auto refusal = dns_refused_reply(packet);
    if (!refusal) co_return;
    reply = std::move(*refusal);
  } else {
    auto answer = co_await dns_forward_upstream(packet, *config);
    if (!answer) co_return;
    reply = std::move(*answer);
  }
  // Straight to the descriptor: the listener alone uses the socket object, and
  // a datagram send never waits for the reader.
  ::sendto(socket->native_handle(), reply.data(), reply.size(), MSG_DONTWAIT, peer.data(),
           static_cast<socklen_t>(peer.size()));
}

awaitable<void> run_dns_listener(std::shared_ptr<udp::socket> socket, Allowlist allowlist,
                                 std::shared_ptr<const DnsConfig> config, std::shared_ptr<EgressQueue> events,
                                 asio::ip::address guest) {
  auto ex = co_await asio::this_coro::executor;
  auto limit = std::make_shared<TaskLimit>(ex, kMaxDnsQueriesInFlight);
  std::string buffer(kDnsMaxDatagram, '\0');
  for (;;) {
    udp::endpoint peer;
    auto [ec, received] = co_await socket->async_receive_from(asio::buffer(buffer), peer, use_tuple);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) {
      // A failure that repeats (no memory, say) must not spin a processor.
      co_await sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (peer.address() != guest || !limit->try_acquire()) continue;
    asio::co_spawn(ex,
                   [](std::string packet, udp::endpoint peer, Allowlist allowlist,
                      std::shared_ptr<const DnsConfig> config, std::shared_ptr<udp::socket> socket,
                      std::shared_ptr<EgressQueue> events, TaskSlot) -> awaitable<void> {
                     co_await handle_dns_query(std::move(packet), peer, std::move(allowlist), std::move(config),
                                               std::move(socket), std::move(events));
                   }(buffer.substr(0, received), peer, allowlist, config, socket, events, TaskSlot(limit)),
                   asio::detached);
  }
}

}  // namespace retort
