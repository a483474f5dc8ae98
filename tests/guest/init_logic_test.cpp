#include "init_logic.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "vm/firecracker.hpp"
#include "wait_until.hpp"

namespace retort::guest {
namespace {

TEST(InitSpec, Reading) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      // The smoke test's own document: an extra key, no grace, pretty-printed.
      {"{\n  \"adapter\": \"black-box\",\n  \"cmd\": [\"sh\", \"-c\", \"echo hello world && sleep 30\"],\n  \"env\": {}\n}",
       ""},
      {R"({"cmd":["true"]})", ""},
      {R"({"cmd":["a"],"env":{"A":"1"},"network":{"guest-ip":"169.254.0.6","host-ip":"169.254.0.5","prefix-len":30},"stop-grace-seconds":3,"future":[1]})",
       ""},
      {"", "run spec is not JSON"},
      {"[1]", "run spec is not a JSON object"},
      {R"({"env":{}})", "\"cmd\" must be a non-empty list"},
      {R"({"cmd":[]})", "\"cmd\" must be a non-empty list"},
      {R"({"cmd":["a",1]})", "\"cmd\" must hold only strings"},
      {R"({"cmd":["a"],"env":{"A":1}})", "\"env\" values must be strings"},
      {R"({"cmd":["a"],"env":{"A=B":"1"}})", "\"env\" holds an invalid variable name"},
      {R"({"cmd":["a"],"env":[]})", "\"env\" must be an object"},
      {R"({"cmd":["a"],"stop-grace-seconds":-1})", "\"stop-grace-seconds\" must be a whole number"},
      {R"({"cmd":["a"],"network":{"guest-ip":"x","host-ip":"169.254.0.5","prefix-len":30}})",
       "\"network\" needs \"guest-ip\", \"host-ip\" and \"prefix-len\""},
      {R"({"cmd":["a"],"network":{"guest-ip":"1.2.3.4","host-ip":"1.2.3.5","prefix-len":33}})",
       "\"network\" needs \"guest-ip\", \"host-ip\" and \"prefix-len\""},
  };
  for (const auto& c : cases) {
    SpecResult r = parse_init_spec(c.text);
    EXPECT_EQ(r.error, c.error) << c.text;
    EXPECT_EQ(r.spec.has_value(), c.error.empty()) << c.text;
  }

  auto smoke = parse_init_spec(cases[0].text).spec;
  ASSERT_TRUE(smoke);
  EXPECT_EQ(smoke->cmd, (std::vector<std::string>{"sh", "-c", "echo hello world && sleep 30"}));
  EXPECT_EQ(smoke->stop_grace_seconds, 10u);
  EXPECT_FALSE(smoke->network);

  auto full = parse_init_spec(cases[2].text).spec;
  ASSERT_TRUE(full && full->network);
  EXPECT_EQ(full->network->guest_ip, "169.254.0.6");
  EXPECT_EQ(full->network->host_ip, "169.254.0.5");
  EXPECT_EQ(full->network->prefix_len, 30);
  EXPECT_EQ(full->stop_grace_seconds, 3u);
}

TEST(InitSpec, AgentEnvironmentIsTheSpecsPlusAPath) {
  InitSpec spec;
  spec.env = {{"A", "1"}, {"B", "x=y"}};
  EXPECT_EQ(agent_environment(spec), (std::vector<std::string>{"A=1", "B=x=y", std::string("PATH=") + kDefaultPath}));
  spec.env.emplace_back("PATH", "/opt/bin");
  EXPECT_EQ(agent_environment(spec), (std::vector<std::string>{"A=1", "B=x=y", "PATH=/opt/bin"}));
}

TEST(InitSpec, AgentUserFromTheImagesPasswd) {
  struct Case {
    std::string passwd;
    std::optional<uid_t> uid;  // nullopt: the agent runs as root
  } cases[] = {
      {"root:x:0:0:root:/root:/bin/sh\nagent:x:1000:1001::/workspace:/bin/sh\n", 1000},
      {"agent:x:1000:1001::/workspace:/bin/sh", 1000},  // no final line end
      {"root:x:0:0:root:/root:/bin/sh\n", std::nullopt},
      {"agents:x:1000:1000::/workspace:/bin/sh\n", std::nullopt},
      // An entry with root's ids, a malformed id or a relative home names no unprivileged user.
      {"agent:x:0:0::/workspace:/bin/sh\n", std::nullopt},
      {"agent:x:1000:0::/workspace:/bin/sh\n", std::nullopt},
      {"agent:x:10x0:1000::/workspace:/bin/sh\n", std::nullopt},
      {"agent:x:-1:1000::/workspace:/bin/sh\n", std::nullopt},
      {"agent:x:1000:1000::workspace:/bin/sh\n", std::nullopt},
      {"agent:x:1000:1000:/workspace:/bin/sh\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto user = find_agent_user(c.passwd);
    ASSERT_EQ(user.has_value(), c.uid.has_value()) << c.passwd;
    if (user) {
      EXPECT_EQ(user->uid, *c.uid) << c.passwd;
    }
  }
  auto user = find_agent_user(cases[0].passwd);
  EXPECT_EQ(user->gid, 1001u);
  EXPECT_EQ(user->home, "/workspace");

  InitSpec spec;
  spec.env = {{"A", "1"}};
  EXPECT_EQ(agent_environment(spec, user),
            (std::vector<std::string>{"A=1", std::string("PATH=") + kDefaultPath, "HOME=/workspace"}));
  spec.env.emplace_back("HOME", "/tmp");
  EXPECT_EQ(agent_environment(spec, user),
            (std::vector<std::string>{"A=1", "HOME=/tmp", std::string("PATH=") + kDefaultPath}));
}

TEST(ControlLine, Actions) {
  struct Case {
    std::string line;
    std::optional<ControlAction> action;
  } cases[] = {
      {R"({"op":"stop"})", ControlAction::Stop},    {R"({"op":"kill"})", ControlAction::Kill},
      {R"({"op":"pause"})", ControlAction::Pause},  {R"({"op":"resume"})", ControlAction::Resume},
      {R"({"op":"output-read"})", ControlAction::OutputRead},
      {" {\"op\": \"stop\"} \r", ControlAction::Stop}, {R"({"op":"STOP"})", std::nullopt},
      {R"({"op":"halt"})", std::nullopt},           {R"({"op":1})", std::nullopt},
      {R"(["stop"])", std::nullopt},                {"stop", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_control_line(c.line), c.action) << c.line;
  EXPECT_EQ(immediate_signal(ControlAction::Stop), SIGTERM);
  EXPECT_EQ(immediate_signal(ControlAction::Kill), SIGKILL);
  EXPECT_EQ(immediate_signal(ControlAction::Pause), SIGSTOP);
  EXPECT_EQ(immediate_signal(ControlAction::Resume), SIGCONT);
  EXPECT_EQ(immediate_signal(ControlAction::OutputRead), 0);
  EXPECT_EQ(parse_control_line(retort::control_line(retort::kOutputReadWord)), ControlAction::OutputRead);
}

TEST(ControlLine, SplittingKeepsPartialLinesAndDropsFloods) {
  std::string buffer = "{\"op\":\"pause\"}\n{\"op\":\"res";
  bool discarding = false;
  EXPECT_EQ(take_lines(buffer, discarding), (std::vector<std::string>{"{\"op\":\"pause\"}"}));
  buffer += "ume\"}\n";
  EXPECT_EQ(take_lines(buffer, discarding), (std::vector<std::string>{"{\"op\":\"resume\"}"}));
  buffer = std::string(100, 'x');
  EXPECT_TRUE(take_lines(buffer, discarding, 64).empty());
  EXPECT_TRUE(buffer.empty());
  buffer = "tail of the flood\n{\"op\":\"stop\"}\n";
  EXPECT_EQ(take_lines(buffer, discarding, 64), (std::vector<std::string>{"{\"op\":\"stop\"}"}));
}

TEST(GroupEnd, LastsWhileAnyMemberLives) {
  // The init reaps orphans as PID 1; here the test process stands in for it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t leader = ::fork();
  if (leader == 0) {
    ::setpgid(0, 0);
    // A member that outlives the leader, in the same group.
    if (::fork() == 0) {
      (void)!::write(ready[1], "x", 1);
      ::usleep(300 * 1000);
      ::_exit(0);
    }
    ::_exit(0);
  }
  ::setpgid(leader, leader);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(::waitpid(leader, nullptr, 0), leader);
  EXPECT_TRUE(group_alive(leader));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (group_alive(leader) && std::chrono::steady_clock::now() < deadline) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(group_alive(leader));
  ::close(ready[0]);
  ::close(ready[1]);
}

char state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// An agent that forks all the time is often in the middle of a fork when a
// pause comes, and the resume may come before that fork is over: once the
// resume has come, none of its processes may be left stopped. And a pause
// that stays stops all of them.
TEST(PauseAndResume, AGroupThatForksWithoutABreakComesBackWhole) {
  void* shared = ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* forks = new (shared) std::atomic<long>(0);
  pid_t leader = ::fork();
  if (leader == 0) {
    ::setpgid(0, 0);
    for (;;) {
      pid_t child = ::fork();
      if (child == 0) ::_exit(0);
      if (child > 0) ::waitpid(child, nullptr, 0);
      forks->fetch_add(1);
    }
  }
  ASSERT_GT(leader, 0);
  ::setpgid(leader, leader);
  auto goes_on = [&] {
    const long before = forks->load();
    return testing::wait_until([&] { return forks->load() != before; });
  };
  for (int round = 0; round < 500 && !HasFailure(); ++round) {
    signal_group(leader, ControlAction::Pause);
    signal_group(leader, ControlAction::Resume);
    EXPECT_TRUE(goes_on()) << "round " << round << ": the group is still stopped after the resume";
  }
  signal_group(leader, ControlAction::Pause);
  EXPECT_TRUE(testing::wait_until([&] {
    for (pid_t pid : group_members(leader)) {
      if (state_of(pid) != 'T') return false;
    }
    return true;
  })) << "a process of the group runs on while paused";
  signal_group(leader, ControlAction::Resume);
  EXPECT_TRUE(goes_on()) << "the group is still stopped after the resume";
  ::kill(-leader, SIGKILL);
  ::waitpid(leader, nullptr, 0);
  // Its last children, when an earlier test made this process their subreaper.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  ::munmap(shared, sizeof(std::atomic<long>));
}

// The guest's report of how its agent ended, read back by the host: what real
// children's wait statuses become on the host's side.
TEST(ExitReport, TheHostReadsWhatTheGuestWrites) {
  struct Case {
    std::function<void()> child;
    std::string line;
    retort::ExitStatus status;
  } cases[] = {
      {[] { ::_exit(0); }, "{\"exit_code\":0}\n", {0, std::nullopt}},
      {[] { ::_exit(3); }, "{\"exit_code\":3}\n", {3, std::nullopt}},
      {[] { ::_exit(255); }, "{\"exit_code\":255}\n", {255, std::nullopt}},
      {[] { ::kill(::getpid(), SIGKILL); }, "{\"signal\":9}\n", {std::nullopt, SIGKILL}},
      {[] { ::kill(::getpid(), SIGTERM); }, "{\"signal\":15}\n", {std::nullopt, SIGTERM}},
  };
  for (const auto& c : cases) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      c.child();
      ::_exit(99);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::string line = exit_report_line(status);
    EXPECT_EQ(line, c.line);
    auto read = retort::parse_exit_report(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(read) << line;
    EXPECT_EQ(read->code, c.status.code) << line;
    EXPECT_EQ(read->signal, c.status.signal) << line;
  }

  // What else a guest may write there is no report.
  for (const char* line : {R"({"exit_code":256})", R"({"exit_code":-1})", R"({"exit_code":"3"})", R"({"signal":0})",
                           R"({"signal":65})", R"({"exit_code":3,"signal":9})", R"({"op":"stop"})", "3", "",
                           R"({"exit_code":1.5})"}) {
    EXPECT_FALSE(retort::parse_exit_report(line)) << line;
  }
}

// The end of the output as the guest writes it and the host reads it, among
// the other bytes a guest (whose agent may be root) can put on its control
// channel: reports come in whatever pieces, nothing after the end counts, and
// a flood stops being read.
TEST(OutputEnd, TheHostReadsTheGuestsReports) {
  const std::string end = output_end_line(588895, 7);
  EXPECT_EQ(end, "{\"stderr_bytes\":7,\"stdout_bytes\":588895}\n");
  EXPECT_EQ(retort::parse_output_end(std::string_view(end).substr(0, end.size() - 1)),
            (retort::OutputEnd{588895, 7}));
  for (const char* line : {R"({"stdout_bytes":1})", R"({"stdout_bytes":1,"stderr_bytes":-1})",
                           R"({"stdout_bytes":"1","stderr_bytes":2})", R"({"stdout_bytes":1,"stderr_bytes":2,"x":3})",
                           R"({"exit_code":0})", "[1,2]", ""}) {
    EXPECT_FALSE(retort::parse_output_end(line)) << line;
  }

  auto described = [](const std::vector<retort::GuestReport>& reports) {
    std::string text;
    for (const auto& r : reports) {
      if (const auto* exit = std::get_if<retort::ExitStatus>(&r))
        text += exit->to_string() + "; ";
      else if (const auto* left = std::get_if<retort::LeftRunning>(&r))
        text += std::to_string(left->count) + " left; ";
      else
        text += std::get<retort::OutputEnd>(r) == retort::OutputEnd{588895, 7} ? "the end; " : "another end; ";
    }
    return text;
  };
  // The count of processes the agent left comes between the exit and the end.
  EXPECT_EQ(left_running_line(2), "{\"left_running\":2}\n");
  EXPECT_EQ(retort::parse_left_running(R"({"left_running":2})"), (retort::LeftRunning{2}));
  for (const char* line : {R"({"left_running":-1})", R"({"left_running":"2"})", R"({"left_running":2,"x":1})"}) {
    EXPECT_FALSE(retort::parse_left_running(line)) << line;
  }
  const std::string stream = "junk\n" + exit_report_line(3 << 8) + left_running_line(2) + end + "{\"exit_code\":9}\n" +
                             output_end_line(1, 1);
  // Byte by byte: the same reports as in one piece.
  retort::GuestReportLines whole, bytewise;
  std::vector<retort::GuestReport> from_bytes;
  for (char c : stream) {
    for (auto& r : bytewise.feed(std::string_view(&c, 1))) from_bytes.push_back(r);
  }
  EXPECT_EQ(described(whole.feed(stream)), "exit status: 3; 2 left; the end; ");
  EXPECT_EQ(described(from_bytes), "exit status: 3; 2 left; the end; ");
  EXPECT_TRUE(whole.done());
  EXPECT_TRUE(whole.feed(end).empty());

  // A guest that reports its agent's end again cannot change it: the first counts.
  retort::GuestReportLines twice;
  EXPECT_EQ(described(twice.feed(exit_report_line(3 << 8) + "{\"exit_code\":0}\n{\"signal\":9}\n" + end)),
            "exit status: 3; the end; ");

  // An endless line, and then a report, are not read past 64 KiB.
  retort::GuestReportLines flooded;
  EXPECT_TRUE(flooded.feed(std::string(64 * 1024 - 1, 'x')).empty());
  EXPECT_FALSE(flooded.done());
  EXPECT_TRUE(flooded.feed("\n" + end).empty());
  EXPECT_TRUE(flooded.done());
}

// The guest's list of files left uncommitted stays within its bounds whatever
// the workspace holds, and the host takes what the guest wrote; a report
// that breaks the bounds (a guest writing what it likes) is not taken at all.
TEST(UncommittedReport, BoundedByTheGuestAndCheckedByTheHost) {
  using retort::guest::kMaxUncommittedLine;
  using retort::guest::uncommitted_report_line;
  auto status_of = [](size_t n, const std::string& name) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += "?? " + name + std::to_string(i) + "\n";
    return text;
  };
  const std::string long_name(4000, 'n');
  constexpr size_t kFull = ~size_t{0};
  struct Case {
    std::string name;
    std::string status;
    std::uint64_t count;
    std::vector<std::string> paths;  // empty: only how many is checked
    size_t kept;  // kFull: as many as the line holds
  } cases[] = {
      {"plain", " M a.txt\r\n?? d/\nR  old -> new\n\n??\n", 3, {"a.txt", "d/", "old -> new"}, 3},
      {"none", "", 0, {}, 0},
      {"too many paths", status_of(1500, "f"), 1500, {}, 1000},
      {"the line's bound", status_of(1000, std::string(100, 'p')), 1000, {}, kFull},
      {"a huge name first", "?? " + long_name + "\n?? b\n", 2, {}, 0},
      {"not UTF-8", "?? \xff\xfe.txt\n?? \xc3\n", 2, {"\ufffd\ufffd.txt", "\ufffd"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = uncommitted_report_line(c.status);
    ASSERT_EQ(line.back(), '\n');
    EXPECT_LE(line.size(), kMaxUncommittedLine);
    auto report = retort::parse_uncommitted_report(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(report) << line.substr(0, 200);
    EXPECT_EQ(report->count, c.count);
    if (c.kept == kFull) {
      EXPECT_LT(report->paths.size(), 1000u);
      EXPECT_GT(line.size() + 110, kMaxUncommittedLine) << "room for another path was left";
    } else {
      EXPECT_EQ(report->paths.size(), c.kept);
    }
    if (!c.paths.empty()) {
      EXPECT_EQ(report->paths, c.paths);
    }
    // And it is read among the other reports, before the end of the output.
    retort::GuestReportLines lines;
    auto reports = lines.feed(line + exit_report_line(0) + output_end_line(1, 2));
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(std::get<retort::UncommittedReport>(reports[0]), *report);
  }

  const std::string too_long(4097, 'x');
  std::string too_many = R"({"uncommitted_count":2000,"uncommitted_paths":[)";
  for (int i = 0; i < 1001; ++i) too_many += (i ? ",\"p" : "\"p") + std::to_string(i) + "\"";
  too_many += "]}";
  for (const std::string& line : std::vector<std::string>{R"({"uncommitted_count":1,"uncommitted_paths":["a","b"]})",
                                  R"({"uncommitted_count":-1,"uncommitted_paths":[]})",
                                  R"({"uncommitted_count":1,"uncommitted_paths":[""]})",
                                  R"({"uncommitted_count":1,"uncommitted_paths":[1]})",
                                  R"({"uncommitted_count":1,"uncommitted_paths":"a"})",
                                  R"({"uncommitted_count":1,"uncommitted_paths":["a"],"x":1})",
                                  "{\"uncommitted_count\":1,\"uncommitted_paths\":[\"\xff\"]}",
                                  "{\"uncommitted_count\":1,\"uncommitted_paths\":[\"" + too_long + "\"]}",
                                  too_many}) {
    EXPECT_FALSE(retort::parse_uncommitted_report(line)) << line.substr(0, 100);
  }
}

// The guest's own name resolves from its /etc/hosts; a name the kernel left
// unset, or one that is not a host name, is not written there.
TEST(Network, HostsFileNamesTheGuest) {
  const std::string loopback = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n";
  struct Case {
    std::string name;
    std::string hosts;
  } cases[] = {
      {"retort-guest", loopback + "127.0.1.1\tretort-guest\n"},
      {"build.example.org", loopback + "127.0.1.1\tbuild.example.org\n"},
      {"(none)", loopback},
      {"", loopback},
      {"two words", loopback},
      {"line\n1.2.3.4 evil", loopback},
      {std::string(65, 'a'), loopback},
  };
  for (const auto& c : cases) EXPECT_EQ(hosts_file_text(c.name), c.hosts) << c.name;
  EXPECT_TRUE(usable_host_name(kGuestHostName));
}

TEST(Network, PrefixNetmasks) {
  EXPECT_EQ(ntohl(prefix_netmask(30)), 0xFFFFFFFCu);
  EXPECT_EQ(ntohl(prefix_netmask(24)), 0xFFFFFF00u);
  EXPECT_EQ(ntohl(prefix_netmask(32)), 0xFFFFFFFFu);
  EXPECT_EQ(ntohl(prefix_netmask(0)), 0u);
}

}  // namespace
}  // namespace retort::guest
