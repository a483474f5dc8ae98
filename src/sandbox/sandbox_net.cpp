#include "sandbox/sandbox_net.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <asio/ip/address_v4.hpp>

#include <stdexcept>
#include <system_error>

namespace retort {
namespace {

constexpr std::uint32_t kFnvOffsetBasis = 0x811C9DC5u;
constexpr std::uint32_t kFnvPrime = 0x01000193u;
constexpr std::size_t kTapIdChars = 11;

std::uint32_t fnv1a32(std::string_view bytes) {
  std::uint32_t hash = kFnvOffsetBasis;
  for (unsigned char b : bytes) {
    hash ^= b;
    hash *= kFnvPrime;
  }
  return hash;
}

asio::ip::address_v4 link_local(unsigned third, unsigned fourth) {
  return asio::ip::address_v4({169, 254, static_cast<unsigned char>(third),
                               static_cast<unsigned char>(fourth)});
}

// An exclusive lock on `path`, made when missing (unless `create` is false);
// an invalid descriptor when another process holds it, or there is none. A
// lock's holder removes its file before it lets go: a lock taken on a file no
// longer at the path is let go, and the path's file is tried again.
Result<UniqueFd> try_lock(const std::filesystem::path& path, bool create = true) {
  for (;;) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600));
    if (!fd && !create && errno == ENOENT) return UniqueFd();
    if (!fd) return fail(last_os_error(fmt::format("open {}", path.string())));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return UniqueFd();
      return fail(last_os_error(fmt::format("lock {}", path.string())));
    }
    struct stat held, named;
    if (::fstat(fd.get(), &held) != 0) return fail(last_os_error(fmt::format("lock {}", path.string())));
    if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) return fd;
    if (!create && errno == ENOENT) return UniqueFd();
  }
}

// The inode of this process's network namespace, which names it.
std::uint64_t own_netns() {
  struct stat st;
  if (::stat("/proc/self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

// Whether an interface of this network namespace holds an IPv4 address in the
// /30 whose host address is `host`.
bool address_held(asio::ip::address_v4 host) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  const std::uint32_t block = host.to_uint() & ~3u;
  bool held = false;
  for (ifaddrs* at = list; at && !held; at = at->ifa_next) {
    if (!at->ifa_addr || at->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(at->ifa_addr);
    held = (ntohl(in->sin_addr.s_addr) & ~3u) == block;
  }
  ::freeifaddrs(list);
  return held;
}

}  // namespace

bool SandboxNet::slot_reserved(std::uint32_t slot) {
  for (const auto& service : kLinkLocalServices) {
    if (service[2] == slot / 64 && service[3] / 4 == slot % 64) return true;
  }
  return false;
}

namespace {
std::uint32_t next_slot(std::uint32_t slot) { return slot % SandboxNet::kSlotCount + 1; }
}  // namespace

std::uint32_t SandboxNet::slot_of(std::string_view id) {
  // Slot 0 would be 169.254.0.0/30, whose first address is the network's own.
  std::uint32_t slot = fnv1a32(id) & 0x3FFFu;
  if (slot == 0) slot = 1;
  while (slot_reserved(slot)) slot = next_slot(slot);
  return slot;
}

SandboxNet SandboxNet::with_slot(std::uint32_t slot) const {
  unsigned third = slot / 64;
  unsigned base = 4 * (slot % 64);
  SandboxNet net = *this;
  net.host_ip = link_local(third, base + 1);
  net.guest_ip = link_local(third, base + 2);
  return net;
}

SandboxNet SandboxNet::from_id(std::string_view id) {
  std::string_view tail = id;
  if (id.size() > kTapIdChars) {
    tail = id.substr(id.size() - kTapIdChars);
    if ((static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) {
      throw std::logic_error("TAP name cut falls inside a multi-byte character");
    }
  }

  SandboxNet net;
  net.tap_name = "tap-" + std::string(tail);
  net.prefix_len = 30;
  return net.with_slot(slot_of(id));
}

Result<std::pair<SandboxNet, NetSlotClaim>> claim_sandbox_net(std::string_view id,
                                                              const std::filesystem::path& lock_dir) {
  std::error_code ec;
  std::filesystem::create_directories(lock_dir, ec);
  if (ec) return fail(os_error(ec.value(), fmt::format("create {}", lock_dir.string())));
  SandboxNet net = SandboxNet::from_id(id);
  NetSlotClaim claim;
  const auto tap_path = lock_dir / (net.tap_name + ".lock");
  auto tap_lock = try_lock(tap_path);
  if (!tap_lock) return fail(std::move(tap_lock).error());
  if (!*tap_lock) return fail(fmt::format("TAP device {} belongs to another live run", net.tap_name));
  // Whatever a dead run of the name recorded is no longer this claim's.
  if (::ftruncate(tap_lock->get(), 0) != 0) return fail(last_os_error(fmt::format("truncate {}", tap_path.string())));
  claim.locks_.push_back({tap_path, std::move(*tap_lock)});
  const std::uint32_t first = SandboxNet::slot_of(id);
  for (std::uint32_t i = 0, slot = first; i < SandboxNet::kSlotCount; ++i, slot = next_slot(slot)) {
    if (SandboxNet::slot_reserved(slot)) continue;
    const auto slot_path = lock_dir / fmt::format("slot-{}.lock", slot);
    auto slot_lock = try_lock(slot_path);
    if (!slot_lock) return fail(std::move(slot_lock).error());
    if (!*slot_lock) continue;
    SandboxNet planned = net.with_slot(slot);
    if (address_held(planned.host_ip)) {
      ::unlink(slot_path.c_str());
      continue;
    }
    claim.locks_.push_back({slot_path, std::move(*slot_lock)});
    return std::pair{std::move(planned), std::move(claim)};
  }
  return fail("every sandbox network slot is held by a live run or an interface");
}

void NetSlotClaim::finish() {
  // Removed while still held: a run that opened the file meanwhile finds its
  // lock on a file no longer there, and takes the path's new one.
  for (auto& lock : locks_) ::unlink(lock.path.c_str());
  locks_.clear();
}

NetSlotClaim& NetSlotClaim::operator=(NetSlotClaim&& o) noexcept {
  if (this != &o) {
    locks_ = std::move(o.locks_);
    o.locks_.clear();
  }
  return *this;
}

NetSlotClaim::~NetSlotClaim() = default;

Result<void> NetSlotClaim::record(std::string_view entries) const {
  if (locks_.empty()) return fail("no claim to record in");
  const auto& tap = locks_.front();
  std::string text = fmt::format("netns {}\n{}", own_netns(), entries);
  if (::ftruncate(tap.fd.get(), 0) != 0) return fail(last_os_error(fmt::format("record in {}", tap.path.string())));
  if (::pwrite(tap.fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    return fail(last_os_error(fmt::format("record in {}", tap.path.string())));
  return {};
}

std::string DeadRun::entry(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (k == key) return v;
  }
  return {};
}

std::vector<DeadRun> take_dead_runs(const std::filesystem::path& lock_dir) {
  std::vector<DeadRun> dead;
  std::error_code ec;
  const std::string netns = std::to_string(own_netns());
  for (std::filesystem::directory_iterator it(lock_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".lock")) continue;
    const bool slot = name.starts_with("slot-");
    if (!slot && !name.starts_with("tap-")) continue;
    auto lock = try_lock(it->path(), /*create=*/false);
    if (!lock || !*lock) continue;
    if (slot) {
      // An empty slot claim records nothing: a dead run's TAP lock says what it left.
      ::unlink(it->path().c_str());
      continue;
    }
    char buf[4096];
    ssize_t n = ::pread(lock->get(), buf, sizeof buf, 0);
    DeadRun run;
    run.tap = name.substr(0, name.size() - 5);
    std::string_view text(buf, n > 0 ? static_cast<size_t>(n) : 0);
    while (!text.empty()) {
      auto nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      auto space = line.find(' ');
      if (space == std::string_view::npos) continue;
      run.entries.emplace_back(std::string(line.substr(0, space)), std::string(line.substr(space + 1)));
    }
    // Another namespace's objects are out of reach here: its record waits for a run there.
    if (auto ns = run.entry("netns"); !ns.empty() && ns != netns) continue;
    run.claim.locks_.push_back({it->path(), std::move(*lock)});
    dead.push_back(std::move(run));
  }
  return dead;
}

}  // namespace retort
