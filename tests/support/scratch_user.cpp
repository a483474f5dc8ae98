#include "scratch_user.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "base/process.hpp"

namespace retort::testing {
namespace {

// The account tools refuse while another one holds the database lock.
bool run_tool(std::vector<std::string> args) {
  std::string program = args.front();
  args.erase(args.begin());
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto out = run_output_blocking(Command(program, args));
    if (out.ok() && out->status.success()) return true;
    if (!out.ok() || out->err.find("lock") == std::string::npos) return false;
    ::usleep(100 * 1000);
  }
  return false;
}

}  // namespace

ScratchUser::ScratchUser(const std::string& tag, const std::filesystem::path& home)
    : name_("rt" + tag + std::to_string(::getpid())), group_(name_ + "x"), home_(home) {
  std::filesystem::create_directories(home);
  ok_ = run_tool({"groupadd", group_}) &&
        run_tool({"useradd", "-M", "-d", home.native(), "-s", "/usr/sbin/nologin", "-U", "-G", group_, name_});
  if (!ok_) return;
  const passwd* pw = ::getpwnam(name_.c_str());
  const group* gr = ::getgrnam(group_.c_str());
  ok_ = pw != nullptr && gr != nullptr;
  if (!ok_) return;
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
  extra_gid_ = gr->gr_gid;
  ok_ = ::chown(home.c_str(), uid_, gid_) == 0 && ::chmod(home.c_str(), 0700) == 0;
}

ScratchUser::~ScratchUser() {
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
  run_tool({"userdel", name_});
  run_tool({"groupdel", group_});
}

}  // namespace retort::testing
