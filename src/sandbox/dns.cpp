#include "sandbox/dns.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "agent/agent_line.hpp"
#include "base/json_out.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"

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
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint16_t kFlagRd = 0x0100;
constexpr std::uint16_t kFlagTc = 0x0200;

// A record's owner name at `at` in `message`: the offset after it, or nullopt
// when it runs past the end or holds a label type other than plain and pointer.
std::optional<std::size_t> skip_name(std::string_view message, std::size_t at) {
  for (std::size_t labels = 0; labels <= kMaxNameBytes / 2; ++labels) {
    if (at >= message.size()) return std::nullopt;
    const auto length = static_cast<unsigned char>(message[at]);
    if (length == 0) return at + 1;
    if ((length & 0xC0) == 0xC0) return at + 2 <= message.size() ? std::optional<std::size_t>(at + 2) : std::nullopt;
    if ((length & 0xC0) != 0) return std::nullopt;
    at += 1 + length;
  }
  return std::nullopt;
}

// The header of a reply that holds the question alone.
std::string question_only_reply(std::string_view answer, std::string_view question, bool cut) {
  std::string out;
  append_u16(out, read_u16(answer, 0));
  append_u16(out, static_cast<std::uint16_t>(read_u16(answer, 2) | (cut ? kFlagTc : 0)));
  append_u16(out, 1);
  append_u16(out, 0);
  append_u16(out, 0);
  append_u16(out, 0);
  out.append(question);
  return out;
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
  std::string out;
  append_u16(out, query.id);
  append_u16(out, kFlagRd);
  append_u16(out, 1);
  append_u16(out, 0);
  append_u16(out, 0);
  append_u16(out, 1);
  // The name as it was read (no compression pointer), its letters lowered:
  // length bytes are below 64, so no length byte is a letter.
  for (char c : packet.substr(kHeaderBytes, query.end - 4 - kHeaderBytes)) {
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  append_u16(out, query.questions.front().qtype);
  append_u16(out, kClassIn);
  // OPT: root owner, payload size, extended RCODE and version 0, no DO bit, no options.
  out.push_back('\0');
  append_u16(out, kTypeOpt);
  append_u16(out, kDnsUpstreamPayload);
  append_u16(out, 0);
  append_u16(out, 0);
  append_u16(out, 0);
  return out;
}

std::optional<std::uint16_t> dns_edns_payload(const DnsQuery& query, std::string_view packet) {
  if (query.ancount != 0 || query.nscount != 0 || query.arcount == 0 || packet.size() < query.end + 11 ||
      packet[query.end] != '\0' || read_u16(packet, query.end + 1) != kTypeOpt) {
    return std::nullopt;
  }
  return std::max(read_u16(packet, query.end + 3), static_cast<std::uint16_t>(kDnsPlainPayload));
}

std::optional<std::string> dns_answer_for_guest(std::string_view answer, std::string_view guest_question,
                                                std::optional<std::uint16_t> guest_payload) {
  const std::size_t question_end = kHeaderBytes + guest_question.size();
  if (answer.size() < question_end) return std::nullopt;
  std::string out(answer);
  out.replace(kHeaderBytes, guest_question.size(), guest_question);
  if (!guest_payload) {
    // A guest that sent no OPT record is not given one: drop the answer's.
    const unsigned answers = read_u16(out, 6), authorities = read_u16(out, 8), additional = read_u16(out, 10);
    std::size_t at = question_end;
    for (unsigned i = 0; i < answers + authorities + additional; ++i) {
      const std::size_t start = at;
      auto after_name = skip_name(out, at);
      if (!after_name || *after_name + 10 > out.size()) return std::nullopt;
      const std::size_t end = *after_name + 10 + read_u16(out, *after_name + 8);
      if (end > out.size()) return std::nullopt;
      if (i >= answers + authorities && read_u16(out, *after_name) == kTypeOpt) {
        out.erase(start, end - start);
        const auto remaining = static_cast<std::uint16_t>(read_u16(out, 10) - 1);
        out[10] = static_cast<char>(remaining >> 8);
        out[11] = static_cast<char>(remaining & 0xFF);
        at = start;
      } else {
        at = end;
      }
    }
  }
  const std::size_t room = guest_payload ? *guest_payload : kDnsPlainPayload;
  if (out.size() > room) return question_only_reply(out, guest_question, true);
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

std::optional<std::string> DnsPendingQueries::admit(std::string_view packet, std::size_t question_end, Guest guest,
                                                    Clock::time_point now) {
  if (pending_.size() >= capacity_) expire(now);
  if (pending_.size() >= capacity_) return std::nullopt;
  // A random ID among the unused ones: a forged answer must guess it.
  std::uint16_t id = 0;
  do {
    id = random_id();
  } while (pending_.contains(id));
  const Clock::time_point deadline = now + timeout_;
  pending_.emplace(id, Pending{read_u16(packet, 0), read_u16(packet, 4), std::move(guest),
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
  auto reply = dns_answer_for_guest(answer, waiting.guest.question, waiting.guest.edns_payload);
  if (!reply) return std::nullopt;
  Answer out{waiting.guest.peer, std::move(*reply)};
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

// After each wake-up, what else has queued up on a socket is read before
// waiting again, so a burst of datagrams costs one wake-up rather than one
// each; the bound lets the other socket have its turn.
constexpr std::size_t kDnsBurst = 64;

// What the filter's thread works with. The descriptors are its own, outside
// the scheduler's reactor: nothing of the scheduler is touched from the thread
// but the egress queue, which any thread may offer to.
struct DnsServing {
  UniqueFd guest;     // the listener's socket, taken over
  UniqueFd upstream;  // connected to the upstream; invalid when it could not be opened
  UniqueFd stop;      // an eventfd, readable once the filter is to stop
  UniqueFd done;      // an eventfd the thread makes readable as it ends
  Allowlist allowlist;
  std::shared_ptr<EgressQueue> events;
  asio::ip::address guest_address;
  DnsPendingQueries pending;
  // The datagrams a burst has made, sent together after it: one system call
  // for many (an empty peer: to the connected upstream).
  struct Outgoing {
    std::string bytes;
    udp::endpoint peer;
  };
  std::vector<Outgoing> to_guest = {}, to_upstream = {};
};

// Sends `out` through `fd` and empties it. A datagram that cannot go now is
// lost, as on any network; the guest asks again.
void send_all(int fd, std::vector<DnsServing::Outgoing>& out, bool connected) {
  std::array<mmsghdr, kDnsBurst> messages{};
  std::array<iovec, kDnsBurst> parts{};
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t n = std::min(kDnsBurst, out.size() - at);
    for (std::size_t i = 0; i < n; ++i) {
      auto& item = out[at + i];
      parts[i] = iovec{item.bytes.data(), item.bytes.size()};
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      if (!connected) {
        messages[i].msg_hdr.msg_name = item.peer.data();
        messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(item.peer.size());
      }
    }
    const int sent = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
    at += sent > 0 ? static_cast<std::size_t>(sent) : 1;
  }
  out.clear();
}

// Answers one datagram of the guest with a refusal, or forwards it upstream.
void take_guest_query(std::string_view packet, const udp::endpoint& peer, DnsServing& s) {
  auto query = dns_question_names(packet);
  if (!query) return;
  const DnsQuestion& first = query->questions.front();
  std::optional<std::string> reason;
  if (query->questions.size() > 1) {
    reason = fmt::format("DNS query with {} questions denied", query->questions.size());
  } else if (!first.plain || !host_allowed(s.allowlist, first.name)) {
    reason = fmt::format("DNS query denied (qtype={})", first.qtype);
  } else if (first.qclass != kClassIn) {
    reason = fmt::format("DNS query denied (qclass={})", first.qclass);
  } else if (std::find(kDnsForwardedTypes.begin(), kDnsForwardedTypes.end(), first.qtype) == kDnsForwardedTypes.end()) {
    reason = fmt::format("DNS query denied (qtype={} not forwarded)", first.qtype);
  }
  if (reason) {
    send_egress_event(*s.events, EgressEvent{first.name, std::move(*reason), EgressProtocol::Dns});
    auto refusal = dns_refused_reply(packet);
    if (!refusal) return;
    s.to_guest.push_back({std::move(*refusal), peer});
    return;
  }
  if (!s.upstream) return;
  const std::string own = dns_forward_query(*query, packet);
  DnsPendingQueries::Guest guest{peer, std::string(packet.substr(kHeaderBytes, query->end - kHeaderBytes)),
                                 dns_edns_payload(*query, packet)};
  auto forwarded = s.pending.admit(own, query->end, std::move(guest), DnsPendingQueries::Clock::now());
  // A datagram that finds no room is lost like any other; the guest asks again.
  if (forwarded) s.to_upstream.push_back({std::move(*forwarded), {}});
}

// Reads up to a burst of datagrams from `fd`, each handed to `take` with its
// sender; false when the socket cannot be read any more.
template <typename Take>
bool read_burst(int fd, std::string& buffer, Take&& take) {
  for (std::size_t taken = 0; taken < kDnsBurst; ++taken) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED) return true;
      if (errno == EBADF || errno == ENOTSOCK) return false;
      // Out of memory, say: give the system a moment instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return true;
    }
    udp::endpoint peer;
    if (from_len <= peer.capacity()) {
      std::memcpy(peer.data(), &from, from_len);
      peer.resize(from_len);
    }
    take(std::string_view(buffer).substr(0, static_cast<std::size_t>(n)), peer);
  }
  return true;
}

// The filter's loop: one thread waiting in poll(2) on both sockets, as a
// resolver does. Each query needs two wake-ups (its arrival and its answer's);
// served on the scheduler, each was a hand-off between its threads, which cost
// more than the query's own work.
void serve_dns(DnsServing& s) {
  std::string buffer(kDnsMaxDatagram, '\0');
  pollfd fds[3] = {{s.guest.get(), POLLIN, 0}, {s.upstream ? s.upstream.get() : -1, POLLIN, 0}, {s.stop.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents != 0) return;
    if (fds[0].revents & POLLNVAL) return;
    if (fds[0].revents != 0) {
      const bool open = read_burst(s.guest.get(), buffer, [&](std::string_view packet, const udp::endpoint& peer) {
        if (peer.address() == s.guest_address) take_guest_query(packet, peer, s);
      });
      send_all(s.guest.get(), s.to_guest, false);
      if (s.upstream) send_all(s.upstream.get(), s.to_upstream, true);
      if (!open) return;
    }
    if (fds[1].revents != 0) {
      // An unreachable upstream reports itself on a receive; later queries may still get through.
      const bool open = read_burst(s.upstream.get(), buffer, [&](std::string_view packet, const udp::endpoint&) {
        auto answer = s.pending.match(packet, DnsPendingQueries::Clock::now());
        if (answer) s.to_guest.push_back({std::move(answer->reply), answer->peer});
      });
      send_all(s.guest.get(), s.to_guest, false);
      if (!open) fds[1].fd = -1;
    }
  }
}

// The socket forwarded queries leave from, connected so that the kernel drops
// datagrams from anyone but the upstream.
Result<UniqueFd> open_upstream_socket(const udp::endpoint& upstream) {
  UniqueFd fd(::socket(upstream.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(last_os_error("open DNS upstream socket"));
  if (::connect(fd.get(), upstream.data(), static_cast<socklen_t>(upstream.size())) != 0)
    return fail(last_os_error("connect DNS upstream"));
  return fd;
}

// Tells the filter's thread to stop and waits for it, however the listener's
// task ends (cancelled, or its frame destroyed with the scheduler): the thread
// must be gone before what it uses is. It stops at its next wake-up, which the
// stop descriptor makes immediate, so the wait is one burst's work at most.
class DnsThreadGuard {
 public:
  DnsThreadGuard(int stop, std::thread thread) : stop_(stop), thread_(std::move(thread)) {}
  DnsThreadGuard(const DnsThreadGuard&) = delete;
  DnsThreadGuard& operator=(const DnsThreadGuard&) = delete;
  ~DnsThreadGuard() {
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }

 private:
  int stop_;
  std::thread thread_;
};

UniqueFd make_eventfd() { return UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

}  // namespace

awaitable<void> run_dns_listener(std::shared_ptr<udp::socket> socket, Allowlist allowlist,
                                 std::shared_ptr<const DnsConfig> config, std::shared_ptr<EgressQueue> events,
                                 asio::ip::address guest) {
  auto ex = co_await asio::this_coro::executor;
  // Taken out of the scheduler's reactor: its every datagram would wake a scheduler thread for nothing.
  asio::error_code release_ec;
  UniqueFd listener(socket->release(release_ec));
  if (release_ec) co_return;
  auto serving = std::make_shared<DnsServing>(DnsServing{
      std::move(listener), UniqueFd(), make_eventfd(), make_eventfd(),
      std::move(allowlist), std::move(events), guest, DnsPendingQueries(kMaxDnsQueriesInFlight, config->timeout)});
  // Without an upstream, refusals still work; allowed queries go unanswered, as when the upstream is silent.
  if (auto upstream = open_upstream_socket(config->upstream)) serving->upstream = std::move(*upstream);
  if (!serving->guest || !serving->stop || !serving->done) co_return;
  UniqueFd done(::fcntl(serving->done.get(), F_DUPFD_CLOEXEC, 0));
  if (!done) co_return;
  asio::posix::stream_descriptor ended(ex, done.release());
  DnsThreadGuard guard(serving->stop.get(), std::thread([serving] {
                         serve_dns(*serving);
                         const std::uint64_t one = 1;
                         (void)!::write(serving->done.get(), &one, sizeof one);
                       }));
  for (;;) {
    auto [ec] = co_await ended.async_wait(asio::posix::stream_descriptor::wait_read, use_tuple);
    if (ec) break;
    // The reactor may report readiness that is not there (a late report for
    // the listener's socket, whose place in the reactor this descriptor took):
    // only a count read says the thread has ended.
    std::uint64_t count = 0;
    if (::read(ended.native_handle(), &count, sizeof count) == static_cast<ssize_t>(sizeof count)) break;
  }
}

}  // namespace retort
