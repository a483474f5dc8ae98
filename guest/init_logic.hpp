// The decisions of the guest init, apart from the system calls that carry them
// out, so that they can be tested on the host: reading the guest specification,
// turning a control line into signals, and telling when the agent's process
// group has ended.
//
// Everything here is plain C++ and nlohmann-json: the init is linked statically
// and runs in whatever root file system the user's image brings.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace retort::guest {

struct InitNetwork {
  std::string guest_ip;  // dotted quad
  std::string host_ip;   // dotted quad; the gateway and the DNS server
  int prefix_len = 30;
};

struct InitSpec {
  std::vector<std::string> cmd;
  std::vector<std::pair<std::string, std::string>> env;  // in the document's order
  std::optional<InitNetwork> network;
  std::uint64_t stop_grace_seconds = 10;
};

// Reads the document the host sent on port 5000. Keys the init does not know
// (the smoke test's "adapter", say) are ignored. Fails with a one-line reason
// when "cmd" is missing or empty, or a known key has the wrong shape.
struct SpecResult {
  std::optional<InitSpec> spec;
  std::string error;
};
SpecResult parse_init_spec(std::string_view text);

// The unprivileged user an image names for its agent: the passwd entry of
// kAgentUserName. Without one (or with one whose ids are root's) the agent runs
// as root, as images made before the user existed expect.
inline constexpr std::string_view kAgentUserName = "agent";
struct AgentUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};
std::optional<AgentUser> find_agent_user(std::string_view passwd_text);

// The agent's environment: exactly the guest specification's "env", plus a PATH when
// it names none (an empty environment would leave `sh -c` unable to find anything)
// and, for an unprivileged agent, its HOME when the guest's "env" names none.
inline constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
std::vector<std::string> agent_environment(const InitSpec& spec, const std::optional<AgentUser>& user = std::nullopt);

// `OutputRead`: the host has read every byte the init said it wrote on the
// output channels ({"op":"output-read"}); no signal goes with it.
enum class ControlAction { Stop, Kill, Pause, Resume, OutputRead };

// The action of one control line ({"op":"stop"} and so on, white space around it
// allowed); nullopt for anything else, which the init ignores.
std::optional<ControlAction> parse_control_line(std::string_view line);

// The signal sent to the agent's process group at once for `action` (0 for
// `OutputRead`); a stop also sends SIGKILL once the grace period has passed.
int immediate_signal(ControlAction action);

// Whether any process, a zombie included, is still in process group `pgid`.
bool group_alive(pid_t pgid);

// The live processes of process group `pgid` now (zombies left out), from /proc.
std::vector<pid_t> group_members(pid_t pgid);

// Sends the agent's process group `pgid` the signal of `action`: a pause stops
// each member by its pid, everything else goes to the group.
void signal_group(pid_t pgid, ControlAction action);

// Splits buffered control bytes into complete lines; what is left stays in `buffer`.
// A line longer than `max_line` is dropped whole, so a flood cannot grow the buffer.
std::vector<std::string> take_lines(std::string& buffer, bool& discarding, std::size_t max_line = 4096);

// The line the init writes on the control connection once the agent has ended,
// with its line feed: {"exit_code":N} for an exit, {"signal":N} for a death by
// signal; `wait_status` is what waitpid gave.
std::string exit_report_line(int wait_status);

// The line the init writes on the control connection after the exit report
// when the agent left processes running in its group, which it then ended,
// with its line feed: {"left_running":N}.
std::string left_running_line(std::size_t count);

// The line the init writes on the control connection once it has written the
// last byte of output, with its line feed: how many bytes it wrote on each
// output channel, {"stderr_bytes":M,"stdout_bytes":N}. The monitor does not
// pass on the end of a channel the guest shuts down only for sending, so the
// host learns where the output ends from this line, and the init keeps the
// channels open until the host says it has read that many.
std::string output_end_line(std::uint64_t stdout_bytes, std::uint64_t stderr_bytes);

// The init's report of the files the agent left uncommitted, from the output
// of `git status --porcelain` in the workspace (cut short by the init's bounds
// or not): one line {"uncommitted_count":N,"uncommitted_paths":[...]}, with its
// line feed, written before the exit report. N counts every path of the output;
// the first paths are listed as git wrote them (after the two status letters
// and their space), at most kMaxUncommittedPaths of them, none longer than
// kMaxUncommittedPath bytes, and no more than the line's bound holds (well
// inside the 64 KiB the host reads of the reports); bytes that are not UTF-8
// are replaced. The host takes it as what it is: the guest's word.
inline constexpr std::size_t kMaxUncommittedPaths = 1000;
inline constexpr std::size_t kMaxUncommittedPath = 1024;
inline constexpr std::size_t kMaxUncommittedLine = 48 * 1024;
std::string uncommitted_report_line(std::string_view status);

// The host name the init gives a guest whose kernel left it none ("(none)").
inline constexpr std::string_view kGuestHostName = "retort-guest";

// Whether `name` (as gethostname gave it) is a name the guest can use: not
// empty, not the kernel's "(none)", and letters, digits, "-" and "." only.
bool usable_host_name(std::string_view name);

// The guest's /etc/hosts: the loopback names and `host_name` on 127.0.1.1, so
// that a program resolving its own host name (git does, to guess an e-mail
// address) finds it without asking the DNS filter.
std::string hosts_file_text(std::string_view host_name);

// An IPv4 prefix length as a netmask in network byte order.
std::uint32_t prefix_netmask(int prefix_len);

}  // namespace retort::guest
