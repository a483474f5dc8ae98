#include "sandbox/dns.hpp"

#include <sys/socket.h>

#include <asio/buffer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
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

// One byte of a label as text: 0x80-0xFF as the Latin-1 character.
void append_name_byte(std::string& name, unsigned char byte) {
  if (byte >= 0x80) {
    name.push_back(static_cast<char>(0xC0 | (byte >> 6)));
    name.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
  } else {
    name.push_back(static_cast<char>(byte));
  }
}

bool is_plain_label_byte(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
         byte == '-' || byte == '_';
}

constexpr std::uint16_t kTypeOpt = 41;
constexpr std::uint16_t kFlagRd = 0x0100;
// The payload sizes an OPT record passed upstream may announce.
constexpr std::uint16_t kMinEdnsPayload = 512;
constexpr std::uint16_t kMaxEdnsPayload = 4096;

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
        const auto byte = static_cast<unsigned char>(packet[i]);
        append_name_byte(question.name, byte);
        question.plain = question.plain && is_plain_label_byte(byte);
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

std::string dns_forward_query(const DnsQuery& query, std::string_view packet) {
  // An OPT record right after the question, when nothing else comes between.
  std::optional<std::string> opt;
  if (query.ancount == 0 && query.nscount == 0 && query.arcount >= 1 && packet.size() >= query.end + 11 &&
      packet[query.end] == '\0' && read_u16(packet, query.end + 1) == kTypeOpt) {
    const std::uint16_t payload = std::clamp(read_u16(packet, query.end + 3), kMinEdnsPayload, kMaxEdnsPayload);
    const bool dnssec_ok = (static_cast<unsigned char>(packet[query.end + 7]) & 0x80) != 0;
    opt.emplace(1, '\0');
    append_u16(*opt, kTypeOpt);
    append_u16(*opt, payload);
    append_u16(*opt, 0);  // extended RCODE and version
    append_u16(*opt, dnssec_ok ? 0x8000 : 0);
    append_u16(*opt, 0);  // no options
  }
  std::string out;
  append_u16(out, query.id);
  append_u16(out, kFlagRd);
  append_u16(out, 1);
  append_u16(out, 0);
  append_u16(out, 0);
  append_u16(out, opt ? 1 : 0);
  // A name with no compression pointer is sent as it was read.
  const std::size_t first_end = query.qdcount == 1 ? query.end : kHeaderBytes;
  out.append(packet.substr(kHeaderBytes, first_end - kHeaderBytes));
  if (opt) out.append(*opt);
  return out;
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

std::optional<std::string> DnsPendingQueries::admit(std::string_view packet, std::size_t question_end,
                                                    const udp::endpoint& peer, Clock::time_point now) {
  if (pending_.size() >= capacity_) expire(now);
  if (pending_.size() >= capacity_) return std::nullopt;
  // A random ID among the unused ones: a forged answer must guess it.
  std::uint16_t id = 0;
  do {
    id = random_id();
  } while (pending_.contains(id));
  const Clock::time_point deadline = now + timeout_;
  pending_.emplace(id, Pending{read_u16(packet, 0), read_u16(packet, 4), peer,
                               std::string(packet.substr(kHeaderBytes, question_end - kHeaderBytes)), deadline});
  earliest_deadline_ = std::min(earliest_deadline_, deadline);
  std::string upstream(packet);
  upstream[0] = static_cast<char>(id >> 8);
  upstream[1] = static_cast<char>(id & 0xFF);
  return upstream;
}

std::optional<DnsPendingQueries::Answer> DnsPendingQueries::match(std::string_view answer, Clock::time_point now) {
  if (answer.size() < kHeaderBytes) return std::nullopt;
  auto it = pending_.find(read_u16(answer, 0));
  if (it == pending_.end()) return std::nullopt;
  const Pending& waiting = it->second;
  if (read_u16(answer, 4) != waiting.qdcount || answer.substr(kHeaderBytes, waiting.question.size()) != waiting.question) {
    return std::nullopt;
  }
  if (now >= waiting.deadline) {
    pending_.erase(it);
    return std::nullopt;
  }
  Answer out{waiting.peer, std::string(answer)};
  out.reply[0] = static_cast<char>(waiting.guest_id >> 8);
  out.reply[1] = static_cast<char>(waiting.guest_id & 0xFF);
  pending_.erase(it);
  return out;
}

std::uint16_t DnsPendingQueries::random_id() {
  if (random_ids_used_ == random_ids_.size()) {
    ::arc4random_buf(random_ids_.data(), sizeof random_ids_);
    random_ids_used_ = 0;
  }
  return random_ids_[random_ids_used_++];
}

void DnsPendingQueries::expire(Clock::time_point now) {
  if (now < earliest_deadline_) return;
  earliest_deadline_ = Clock::time_point::max();
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now >= it->second.deadline) {
      it = pending_.erase(it);
    } else {
      earliest_deadline_ = std::min(earliest_deadline_, it->second.deadline);
      ++it;
    }
  }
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

namespace {

// The table of waiting queries, shared by the listener's two tasks.
struct SharedPending {
  std::mutex mu;
  DnsPendingQueries queries;
};

// After each wait, what else has queued up is read without going back to the
// reactor, so a burst of datagrams costs one wakeup rather than one each; the
// bound keeps one task's burst from holding its thread for long.
constexpr std::size_t kDnsBurst = 64;

// Waits a little after a failure that may repeat (no memory, say), so that it
// does not spin a processor; false when the socket is gone.
awaitable<bool> pause_after(const asio::error_code& ec) {
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return false;
  co_await sleep_for(std::chrono::milliseconds(20));
  co_return true;
}

// Straight to the descriptor: a datagram send never waits, and the kernel
// allows it beside the listener's own receives.
void reply_to_guest(udp::socket& listener, std::string_view reply, const udp::endpoint& peer) {
  ::sendto(listener.native_handle(), reply.data(), reply.size(), MSG_DONTWAIT, peer.data(),
           static_cast<socklen_t>(peer.size()));
}

// Answers one datagram of the guest with a refusal, or forwards it upstream.
void take_guest_query(std::string_view packet, const udp::endpoint& peer, const Allowlist& allowlist,
                      udp::socket& listener, udp::socket* upstream, SharedPending& pending, EgressQueue& events) {
  auto query = dns_question_names(packet);
  if (!query) return;
  const DnsQuestion& first = query->questions.front();
  std::optional<std::string> reason;
  if (query->questions.size() > 1) {
    reason = fmt::format("DNS query with {} questions denied", query->questions.size());
  } else if (!first.plain || !host_allowed(allowlist, first.name)) {
    reason = fmt::format("DNS query denied (qtype={})", first.qtype);
  }
  if (reason) {
    send_egress_event(events, EgressEvent{first.name, std::move(*reason), EgressProtocol::Dns});
    auto refusal = dns_refused_reply(packet);
    if (!refusal) return;
    reply_to_guest(listener, *refusal, peer);
    return;
  }
  if (upstream == nullptr) return;
  const std::string own = dns_forward_query(*query, packet);
  std::optional<std::string> forwarded;
  {
    std::lock_guard lock(pending.mu);
    forwarded = pending.queries.admit(own, query->end, peer, DnsPendingQueries::Clock::now());
  }
  // A datagram that finds no room is lost like any other; the guest asks again.
  if (forwarded) ::send(upstream->native_handle(), forwarded->data(), forwarded->size(), MSG_DONTWAIT);
}

awaitable<void> receive_guest_queries(udp::socket& listener, udp::socket* upstream, SharedPending& pending,
                                      const Allowlist& allowlist, EgressQueue& events, const asio::ip::address& guest) {
  std::string buffer(kDnsMaxDatagram, '\0');
  listener.non_blocking(true);
  for (;;) {
    udp::endpoint peer;
    auto [ec, received] = co_await listener.async_receive_from(asio::buffer(buffer), peer, use_tuple);
    for (std::size_t taken = 0; !ec; received = listener.receive_from(asio::buffer(buffer), peer, 0, ec)) {
      if (peer.address() == guest)
        take_guest_query(std::string_view(buffer).substr(0, received), peer, allowlist, listener, upstream, pending,
                         events);
      if (++taken == kDnsBurst) break;
    }
    if (ec && ec != asio::error::would_block && !co_await pause_after(ec)) co_return;
  }
}

awaitable<void> relay_upstream_answers(udp::socket& upstream, udp::socket& listener, SharedPending& pending) {
  std::string buffer(kDnsMaxDatagram, '\0');
  upstream.non_blocking(true);
  for (;;) {
    auto [ec, received] = co_await upstream.async_receive(asio::buffer(buffer), use_tuple);
    for (std::size_t taken = 0; !ec; received = upstream.receive(asio::buffer(buffer), 0, ec)) {
      std::optional<DnsPendingQueries::Answer> answer;
      {
        std::lock_guard lock(pending.mu);
        answer = pending.queries.match(std::string_view(buffer).substr(0, received), DnsPendingQueries::Clock::now());
      }
      if (answer) reply_to_guest(listener, answer->reply, answer->peer);
      if (++taken == kDnsBurst) break;
    }
    // An unreachable upstream reports itself on the next receive; later queries may still get through.
    if (ec && ec != asio::error::would_block && ec != asio::error::connection_refused && !co_await pause_after(ec))
      co_return;
  }
}

// The socket forwarded queries leave from, connected so that the kernel drops
// datagrams from anyone but the upstream.
Result<udp::socket> open_upstream_socket(const Executor& ex, const udp::endpoint& upstream) {
  udp::socket socket(ex);
  asio::error_code ec;
  socket.open(upstream.protocol(), ec);
  if (!ec) socket.bind(udp::endpoint(upstream.protocol(), 0), ec);
  if (ec) return fail(Error(ec.message()).context("bind DNS upstream socket"));
  socket.connect(upstream, ec);
  if (ec) return fail(Error(ec.message()).context("connect DNS upstream"));
  return socket;
}

}  // namespace

awaitable<void> run_dns_listener(std::shared_ptr<udp::socket> socket, Allowlist allowlist,
                                 std::shared_ptr<const DnsConfig> config, std::shared_ptr<EgressQueue> events,
                                 asio::ip::address guest) {
  auto ex = co_await asio::this_coro::executor;
  SharedPending pending{{}, DnsPendingQueries(kMaxDnsQueriesInFlight, config->timeout)};
  auto upstream = open_upstream_socket(ex, config->upstream);
  if (!upstream) {
    // Refusals still work; allowed queries go unanswered, as when the upstream is silent.
    co_await receive_guest_queries(*socket, nullptr, pending, allowlist, *events, guest);
    co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  co_await (receive_guest_queries(*socket, &*upstream, pending, allowlist, *events, guest) ||
            relay_upstream_answers(*upstream, *socket, pending));
}

}  // namespace retort
