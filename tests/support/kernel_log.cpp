#include "kernel_log.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "test_paths.hpp"

namespace retort::testing {

namespace {

namespace fs = std::filesystem;

const fs::path kSwitch = "/proc/sys/net/netfilter/nf_log_all_netns";
// Under /run: they must be the same files for every test process, whatever its TMPDIR.
const fs::path kMutex = "/run/lock/retort-test-nf-log-all-netns.lock";
const fs::path kUsers = "/run/lock/retort-test-nf-log-all-netns.users";
const fs::path kSaved = "/run/lock/retort-test-nf-log-all-netns.saved";

UniqueFd open_lock(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) throw std::runtime_error("open " + path.string());
  return fd;
}

void lock(int fd, int op) {
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) throw std::runtime_error("flock: " + std::to_string(errno));
  }
}

// Held while the users' lock changes hands, so that only one holder at a time
// decides whether it is the first or the last.
class MutexLock {
 public:
  MutexLock() : fd_(open_lock(kMutex)) { lock(fd_.get(), LOCK_EX); }

 private:
  UniqueFd fd_;
};

bool try_exclusive(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

void write_switch(const std::string& value) {
  std::ofstream f(kSwitch);
  f << value;
  f.close();
  if (!f) throw std::runtime_error("write " + kSwitch.string());
}

}  // namespace

NfLogAllNetns::NfLogAllNetns() {
  MutexLock mutex;
  users_ = open_lock(kUsers);
  if (try_exclusive(users_.get())) {
    // The first holder; a saved value left behind by a holder that died is the
    // true earlier one, not what that holder set.
    if (!fs::exists(kSaved)) write_file(kSaved, read_file(kSwitch));
    write_switch("1\n");
  }
  lock(users_.get(), LOCK_SH);
}

NfLogAllNetns::~NfLogAllNetns() {
  MutexLock mutex;
  lock(users_.get(), LOCK_UN);
  if (try_exclusive(users_.get())) {
    std::string saved = read_file(kSaved);
    if (!saved.empty()) write_switch(saved);
    fs::remove(kSaved);
  }
  users_.reset();
}

PrivateJournal::PrivateJournal() {
  if (::unshare(CLONE_NEWNS) != 0) throw std::runtime_error("unshare(CLONE_NEWNS)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    throw std::runtime_error("make / private");
  }
  // Only over directories that exist: making one would change the host's
  // journal (an existing /var/log/journal makes it persistent).
  for (const char* dir : {"/run", "/var/log/journal"}) {
    if (!fs::is_directory(dir)) continue;
    if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) throw std::runtime_error(std::string("mount ") + dir);
  }
  std::string program = "/lib/systemd/systemd-journald";
  if (!fs::exists(program)) program = "/usr/lib/systemd/systemd-journald";
  Command cmd(program);
  cmd.in = cmd.out = cmd.err = Stdio::Null;
  auto child = spawn_process(cmd);
  if (!child) {
    throw std::runtime_error("start systemd-journald (from the package systemd): " + child.error().chain_text());
  }
  journald_ = std::move(*child);
  // Ready once it has opened its journal file.
  for (int i = 0; i < 500; ++i) {
    for (const char* dir : {"/run/log/journal", "/var/log/journal"}) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".journal") return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "systemd-journald opened no journal file";
}

PrivateJournal::~PrivateJournal() {
  (void)journald_.kill(SIGKILL);
  (void)journald_.wait_blocking();
}

}  // namespace retort::testing
