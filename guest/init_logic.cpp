/*
 * Keeps the init's decisions in functions of plain data that return results instead of acting.
 * JSON documents are parsed without exceptions, and each validation failure returns at once with
 * its one-line reason. Process-group checks go through kill(2) probes and a scan of /proc.
 * signal_group builds on immediate_signal and group_members. take_lines carries its state between
 * calls in the caller's buffer and discarding flag. Each report builder returns one JSON object
 * followed by a line feed.
 */
#include "init_logic.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

namespace retort::guest {

namespace {

using nlohmann::json;

// inet_pton with AF_INET accepts only the full dotted-decimal form, so "10.1" or a host name fails
// here.
bool is_ipv4(const std::string& text) {
  in_addr addr;
  return ::inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

}  // namespace

SpecResult parse_init_spec(std::string_view text) {
  // With exceptions off, malformed input yields a discarded value rather than throwing, so a bad
  // spec becomes an error result.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return {std::nullopt, "run spec is not JSON"};
  if (!doc.is_object()) return {std::nullopt, "run spec is not a JSON object"};
  InitSpec spec;

  auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_array() || cmd->empty()) return {std::nullopt, "\"cmd\" must be a non-empty list"};
  for (const auto& word : *cmd) {
    if (!word.is_string()) return {std::nullopt, "\"cmd\" must hold only strings"};
    spec.cmd.push_back(word.get<std::string>());
  }

  if (auto env = doc.find("env"); env != doc.end()) {
    if (!env->is_object()) return {std::nullopt, "\"env\" must be an object"};
    for (const auto& [name, value] : env->items()) {
      if (!value.is_string()) return {std::nullopt, "\"env\" values must be strings"};
      // A name holding '=' would be split wrongly once joined as NAME=VALUE, and a NUL would cut
      // the C string short.
      if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
        return {std::nullopt, "\"env\" holds an invalid variable name"};
      spec.env.emplace_back(name, value.get<std::string>());
    }
  }

  // An explicit null counts as absent and keeps the default grace.
  if (auto grace = doc.find("stop-grace-seconds"); grace != doc.end() && !grace->is_null()) {
    // Only non-negative integers pass: 5 is taken, while -1 or 2.5 fail.
    if (!grace->is_number_unsigned()) return {std::nullopt, "\"stop-grace-seconds\" must be a whole number"};
    spec.stop_grace_seconds = grace->get<std::uint64_t>();
  }

  if (auto net = doc.find("network"); net != doc.end() && !net->is_null()) {
    if (!net->is_object()) return {std::nullopt, "\"network\" must be an object"};
    auto guest = net->find("guest-ip");
    auto host = net->find("host-ip");
    auto prefix = net->find("prefix-len");
    // All three keys must be present and well formed. A prefix of 33 is refused, while 0 through
    // 32 are accepted.
    if (guest == net->end() || !guest->is_string() || !is_ipv4(guest->get<std::string>()) || host == net->end() ||
        !host->is_string() || !is_ipv4(host->get<std::string>()) || prefix == net->end() ||
        !prefix->is_number_unsigned() || prefix->get<std::uint64_t>() > 32)
      return {std::nullopt, "\"network\" needs \"guest-ip\", \"host-ip\" and \"prefix-len\""};
    spec.network = InitNetwork{guest->get<std::string>(), host->get<std::string>(),
                               static_cast<int>(prefix->get<std::uint64_t>())};
  }
  return {std::move(spec), {}};
}

std::optional<AgentUser> find_agent_user(std::string_view passwd_text) {
  // name:password:uid:gid:gecos:home:shell, one entry a line.
  while (!passwd_text.empty()) {
    size_t end = passwd_text.find('\n');
    std::string_view line = passwd_text.substr(0, end);
    // A last line without a line feed takes the rest of the text, leaving it empty so the loop
    // ends.
    passwd_text.remove_prefix(end == std::string_view::npos ? passwd_text.size() : end + 1);
    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
      size_t colon = line.find(':', start);
      // When no colon remains, colon - start wraps past the line's end and substr takes the rest.
      // "a::b" gives three fields, the middle one empty.
      fields.push_back(line.substr(start, colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    // Only well-formed entries (exactly seven fields) for the agent's name are considered. The
    // first such entry decides the result.
    if (fields.size() != 7 || fields[0] != kAgentUserName) continue;
    auto id = [](std::string_view text) -> std::optional<unsigned> {
      unsigned value = 0;
      auto [end_ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // Rejects empty text, trailing bytes and values out of range for unsigned: "1000x" or ""
      // give nullopt.
      if (ec != std::errc() || end_ptr != text.data() + text.size() || text.empty()) return std::nullopt;
      return value;
    };
    auto uid = id(fields[2]);
    auto gid = id(fields[3]);
    // A matching entry with root's ids, a bad id or a relative home ends the search with nullopt;
    // later entries are not tried.
    if (!uid || !gid || *uid == 0 || *gid == 0 || fields[5].empty() || fields[5][0] != '/') return std::nullopt;
    return AgentUser{static_cast<uid_t>(*uid), static_cast<gid_t>(*gid), std::string(fields[5])};
  }
  return std::nullopt;
}

std::vector<std::string> agent_environment(const InitSpec& spec, const std::optional<AgentUser>& user) {
  std::vector<std::string> env;
  bool has_path = false, has_home = false;
  for (const auto& [name, value] : spec.env) {
    if (name == "PATH") has_path = true;
    if (name == "HOME") has_home = true;
    env.push_back(name + "=" + value);
  }
  // PATH and HOME are appended only after the specification's own variables, so a name from "env"
  // is never overridden.
  if (!has_path) env.push_back(std::string("PATH=") + kDefaultPath);
  if (user && !has_home) env.push_back("HOME=" + user->home);
  return env;
}

std::optional<ControlAction> parse_control_line(std::string_view line) {
  json doc = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto op = doc.find("op");
  if (op == doc.end() || !op->is_string()) return std::nullopt;
  const auto& word = op->get_ref<const std::string&>();
  if (word == "stop") return ControlAction::Stop;
  if (word == "kill") return ControlAction::Kill;
  if (word == "pause") return ControlAction::Pause;
  if (word == "resume") return ControlAction::Resume;
  if (word == "output-read") return ControlAction::OutputRead;
  return std::nullopt;
}

int immediate_signal(ControlAction action) {
  switch (action) {
    case ControlAction::Stop:
      return SIGTERM;
    case ControlAction::Kill:
      return SIGKILL;
    case ControlAction::Pause:
      return SIGSTOP;
    case ControlAction::Resume:
      return SIGCONT;
    case ControlAction::OutputRead:
      return 0;
  }
  // Reached only for a value outside the enumeration, which then falls back to the strongest
  // signal.
  return SIGKILL;
}

// Signal 0 only probes. EPERM means the group exists but cannot be signalled, so it counts as
// alive; ESRCH means the group is gone.
bool group_alive(pid_t pgid) { return ::kill(-pgid, 0) == 0 || errno == EPERM; }

namespace {

// The process group and state of process `pid` from its /proc stat line, whose
// command name (in parentheses) may hold any byte.
bool read_group_and_state(pid_t pid, pid_t& pgid, char& state) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The last ')' ends the command name even when the name itself holds ')'. For example, "12 (a)
  // b) S 1 12" gives state 'S' and group 12.
  const char* close = std::strrchr(buf, ')');
  if (close == nullptr) return false;
  // ") S ppid pgrp ..."
  int group = 0;
  // Skips ppid with %*d and reads the fourth field, pgrp.
  if (std::sscanf(close + 1, " %c %*d %d", &state, &group) != 2) return false;
  pgid = group;
  return true;
}

}  // namespace

std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> members;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return members;
  while (const dirent* entry = ::readdir(proc)) {
    pid_t pid = 0;
    const char* name = entry->d_name;
    auto [end, ec] = std::from_chars(name, name + std::strlen(name), pid);
    // Skips non-numeric entries such as "self", and names with trailing characters.
    if (ec != std::errc() || *end != '\0' || pid <= 0) continue;
    pid_t group = 0;
    char state = 0;
    // A process that ended between readdir and the read fails the read and is skipped. Zombies
    // ('Z') and dead processes ('X') are left out.
    if (read_group_and_state(pid, group, state) && group == pgid && state != 'Z' && state != 'X') {
      members.push_back(pid);
    }
  }
  ::closedir(proc);
  return members;
}

void signal_group(pid_t pgid, ControlAction action) {
  const int sig = immediate_signal(action);
  if (sig == 0) return;
  if (sig != SIGSTOP) {
    ::kill(-pgid, sig);
    return;
  }
  // A stop sent to the whole group while one of its processes forks reaches
  // the child once it is born, and a SIGCONT sent to the group meanwhile does
  // not take it back when the child's SIGCONT is at its default: the child is
  // born stopped and no resume ever reaches it. Each member is stopped by its
  // pid instead, and the group walked again until a walk finds none new (a
  // child born during the walk is found by the next).
  std::vector<pid_t> stopped;
  // The walk is bounded at 16 passes, so a group that forks endlessly cannot keep it going for
  // ever.
  for (int pass = 0; pass < 16; ++pass) {
    bool fresh = false;
    for (pid_t pid : group_members(pgid)) {
      // Members already sent SIGSTOP are not signalled again on a later pass.
      if (std::find(stopped.begin(), stopped.end(), pid) != stopped.end()) continue;
      ::kill(pid, SIGSTOP);
      stopped.push_back(pid);
      fresh = true;
    }
    if (!fresh) return;
  }
}

std::vector<std::string> take_lines(std::string& buffer, bool& discarding, std::size_t max_line) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = buffer.find('\n', start);
    if (nl == std::string::npos) break;
    // While discarding, the first complete line is the tail of an overlong line already dropped,
    // so it is skipped. With buffer "ab\ncd" and discarding false, the result is ["ab"] and the
    // buffer keeps "cd".
    if (!discarding) lines.push_back(buffer.substr(start, nl - start));
    discarding = false;
    start = nl + 1;
  }
  buffer.erase(0, start);
  // Only the unfinished remainder can exceed the bound here. Clearing it and setting discarding
  // drops the rest of that line when its line feed arrives.
  if (buffer.size() > max_line) {
    buffer.clear();
    discarding = true;
  }
  return lines;
}

std::string exit_report_line(int wait_status) {
  json report = json::object();
  // Any status that is not a death by signal is reported as an exit code.
  if (WIFSIGNALED(wait_status))
    report["signal"] = WTERMSIG(wait_status);
  else
    report["exit_code"] = WEXITSTATUS(wait_status);
  return report.dump() + "\n";
}

std::string left_running_line(std::size_t count) {
  json report = {{"left_running", count}};
  return report.dump() + "\n";
}

std::string output_end_line(std::uint64_t stdout_bytes, std::uint64_t stderr_bytes) {
  json report = {{"stdout_bytes", stdout_bytes}, {"stderr_bytes", stderr_bytes}};
  return report.dump() + "\n";
}

std::string uncommitted_report_line(std::string_view status) {
  std::uint64_t count = 0;
  json paths = json::array();
  // The line's members and brackets around the paths, with room for the count.
  std::size_t size = 64;
  bool keeping = true;
  while (!status.empty()) {
    std::string_view line = status.substr(0, status.find('\n'));
    status.remove_prefix(std::min(status.size(), line.size() + 1));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Porcelain lines read "XY path", so a line of three bytes or fewer has no path and is not
    // counted.
    if (line.size() <= 3) continue;
    ++count;
    if (!keeping) continue;
    json path = std::string(line.substr(3));
    // Once a path does not fit, none after it is listed: the list stays the first paths.
    const std::size_t more = path.dump(-1, ' ', false, json::error_handler_t::replace).size() + 1;
    // Once false, keeping stays false: later paths are still counted but not listed, even if they
    // would fit.
    keeping = paths.size() < kMaxUncommittedPaths && line.size() - 3 <= kMaxUncommittedPath &&
              size + more <= kMaxUncommittedLine;
    if (!keeping) continue;
    size += more;
    paths.push_back(std::move(path));
  }
  json report = {{"uncommitted_count", count}, {"uncommitted_paths", std::move(paths)}};
  return report.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

bool usable_host_name(std::string_view name) {
  // The kernel reports "(none)" when no host name was set.
  if (name.empty() || name.size() > 64 || name == "(none)") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

std::string hosts_file_text(std::string_view host_name) {
  std::string text = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n";
  if (usable_host_name(host_name)) text += "127.0.1.1\t" + std::string(host_name) + "\n";
  return text;
}

std::uint32_t prefix_netmask(int prefix_len) {
  // Prefix 24 gives ~0xFF = 0xFFFFFF00. The bounds checks avoid a shift by 32, which is undefined,
  // at prefix 0.
  std::uint32_t mask = prefix_len <= 0 ? 0 : prefix_len >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix_len)) - 1);
  return htonl(mask);
}

}  // namespace retort::guest
