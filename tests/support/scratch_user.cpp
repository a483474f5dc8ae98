#include "scratch_user.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/process.hpp"
#include "base/unique_fd.hpp"

namespace retort::testing {
namespace {

// The account tools of test processes that run side by side, one at a time:
// a tool that finds the account database locked fails at once instead of
// waiting, so without this only a lucky retry would get through a busy moment.
class AccountsLock {
 public:
  AccountsLock() : fd_(::open("/run/lock/retort-test-accounts", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    while (fd_.valid() && ::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }

 private:
  UniqueFd fd_;
};

// Empty when the tool succeeded, else what went wrong. Other programs on the
// machine may still hold the database lock for a moment.
std::string run_tool(std::vector<std::string> args) {
  std::string program = args.front();
  args.erase(args.begin());
  std::string error;
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto out = run_output_blocking(Command(program, args));
    if (!out.ok()) return program + ": " + out.error().chain_text();
    if (out->status.success()) return "";
    error = program + " " + out->status.to_string() + ": " + out->err;
    if (out->err.find("lock") == std::string::npos) break;
    ::usleep(100 * 1000);
  }
  return error;
}

bool name_free(const std::string& user, const std::string& group) {
  return ::getpwnam(user.c_str()) == nullptr && ::getgrnam(user.c_str()) == nullptr &&
         ::getgrnam(group.c_str()) == nullptr;
}

}  // namespace

ScratchUser::ScratchUser(const std::string& tag, const std::filesystem::path& home) : home_(home) {
  std::filesystem::create_directories(home);
  AccountsLock lock;
  // A test killed before it could clean up leaves its accounts behind, and a
  // later test process can be given the same pid: such names are passed over.
  const std::string base = "rt" + tag + std::to_string(::getpid());
  for (int n = 0; n < 100 && name_.empty(); ++n) {
    std::string name = n == 0 ? base : base + "n" + std::to_string(n);
    if (name_free(name, name + "x")) name_ = std::move(name);
  }
  if (name_.empty()) {
    error_ = "every account name from " + base + " is taken";
    return;
  }
  group_ = name_ + "x";
  error_ = run_tool({"groupadd", group_});
  if (error_.empty()) {
    error_ = run_tool({"useradd", "-M", "-d", home.native(), "-s", "/usr/sbin/nologin", "-U", "-G", group_, name_});
  }
  if (!error_.empty()) return;
  const passwd* pw = ::getpwnam(name_.c_str());
  const group* gr = ::getgrnam(group_.c_str());
  if (pw == nullptr || gr == nullptr) {
    error_ = "the new account " + name_ + " cannot be looked up";
    return;
  }
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
  extra_gid_ = gr->gr_gid;
  if (::chown(home.c_str(), uid_, gid_) != 0 || ::chmod(home.c_str(), 0700) != 0) {
    error_ = "cannot hand " + home.native() + " to " + name_;
    return;
  }
  ok_ = true;
}

ScratchUser::~ScratchUser() {
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
  if (name_.empty()) return;
  AccountsLock lock;
  run_tool({"userdel", name_});
  run_tool({"groupdel", group_});
}

}  // namespace retort::testing
