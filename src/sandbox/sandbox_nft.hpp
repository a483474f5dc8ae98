// The network layer of the sandbox's egress control: the nftables table that
// lets a run's guest reach only the egress proxy and the DNS filter on the host
// side of its link, and the reader that turns the kernel's log line for each
// packet the table drops into an egress refusal.
//
// The table is named after the run and tags its log lines with that name, so
// several runs can share one kernel log: each reader keeps only its own lines.
// The parser is synchronous and pure; `pump_drop_log` is the only task here.
#pragma once

#include <asio/ip/address_v4.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/process.hpp"
#include "base/runtime.hpp"
#include "sandbox/egress.hpp"
#include "sandbox/privileged_net.hpp"

namespace retort {

// `text` with every character that is not an ASCII letter, an ASCII digit or
// "-" replaced by one "_", whatever its length in bytes.
std::string sanitize_nft_table_chars(std::string_view text);

// "retort-" and the first 16 bytes of `run_id` (all of it when shorter), made
// safe by `sanitize_nft_table_chars`: at most 23 characters. Throws
// std::logic_error when the cut would split a multi-byte character; run ids are
// ASCII.
std::string nft_table_name(std::string_view run_id);

// The kernel log lines one run's table may write, so that a guest flooding
// drops cannot overrun the log that every run reads.
inline constexpr int kDropLogLinesPerSecond = 20;
inline constexpr int kDropLogBurst = 50;

// The whole ruleset of a run's table: packets arriving on `tap` may reach only
// `proxy_addr` on TCP `proxy_port` (and UDP `dns_port` when given); everything
// else they carry, IPv6 included, is dropped as it arrives (whether the host
// forwards packets or not), and logged with the table's tag up to the table's
// own rate.
std::string nft_ruleset(std::string_view table, std::string_view tap, asio::ip::address_v4 proxy_addr,
                        std::uint16_t proxy_port, std::optional<std::uint16_t> dns_port);

// One dropped packet as the kernel logged it.
struct DropEvent {
  std::string tag;    // the table name of the log prefix, never empty
  std::string dest;   // DST, with ":" and DPT when the line has a port
  std::string proto;  // PROTO, or "UNKNOWN" when the line has none
  // By the outer header: TCP to 80 "http" and 443 "https", UDP to 53 "dns", else "raw_tcp".
  EgressProtocol protocol = EgressProtocol::RawTcp;

  bool operator==(const DropEvent&) const = default;
};

// The drop of one kernel log line, or nullopt when the line is not one.
std::optional<DropEvent> parse_drop_log_line(std::string_view line);

// Kernel log lines are far shorter; a longer line is skipped whole, so the
// reader's memory stays bounded whatever the log holds.
inline constexpr std::size_t kMaxDropLogLine = 8192;

// Follows `journal` (the standard output of `journalctl`) line by line and
// sends an `EgressEvent` for each drop tagged `table` on `egress`. It ends at the
// end of the stream, when `egress` is closed, or on a read error (reported on
// standard error with the "[egress] " prefix). It owns `journalctl` from the
// call on: whenever the task ends or is destroyed, started or not, the child is
// killed with SIGKILL and reaped on the task's thread. Stop it from outside by
// emitting a terminal cancellation, on the task's executor, through the slot it
// was spawned with; it then ends quietly.
//
// Each of the table's drops it reads is counted in `read` when given, so the
// drops the log never showed can be told at the end of the run.
awaitable<void> pump_drop_log(asio::posix::stream_descriptor journal, std::string table,
                              std::shared_ptr<EgressQueue> egress, Child journalctl,
                              std::shared_ptr<std::atomic<std::uint64_t>> read = nullptr);

// The packets the table's drop rule has counted, from `nft list table`'s output.
std::optional<std::uint64_t> nft_drop_count(std::string_view listing);

// The drops of `table` the reader did not see (`read`), as one refusal: the
// log rule's rate limit and a kernel log overrun both hide drops. The reader
// runs a little behind the kernel, so it gets up to `catch_up` to see them
// first. Nothing when every drop was read or the count cannot be had.
awaitable<std::optional<EgressEvent>> audit_drop_log(const PrivNetHandle& privnet, std::string table,
                                                     std::shared_ptr<std::atomic<std::uint64_t>> read,
                                                     std::chrono::milliseconds catch_up = std::chrono::seconds(1));

}  // namespace retort
