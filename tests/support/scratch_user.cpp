#include "scratch_user.hpp"

#include <grp.h>
#include <unistd.h>

#include <vector>

#include "base/process.hpp"

namespace retort::testing {
namespace {

// The account tools refuse while another one holds the database lock.
bool run_account_tool(std::vector<std::string> args) {
  std::string program = args.front();
  args.erase(args.begin());
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto out = run_output_blocking(Command(program, args));
    if (out.ok() && out->status.success()) return true;
    if (!out.ok() || out->err.find("lock") == std::string::npos) return false;
    ::usleep(100 * 1000);
  }
  return false;
}

}  // namespace

ScratchUser::ScratchUser(const std::filesystem::path& home, const std::string& prefix)
    : name_(prefix + std::to_string(::getpid())), group_(name_ + "x") {
  std::filesystem::create_directories(home);
  ok_ = run_account_tool({"groupadd", group_}) &&
        run_account_tool({"useradd", "-M", "-d", home.native(), "-s", "/usr/sbin/nologin", "-U", "-G", group_, name_});
  std::filesystem::permissions(home, std::filesystem::perms::all);
}

ScratchUser::~ScratchUser() {
  run_account_tool({"userdel", name_});
  run_account_tool({"groupdel", group_});
}

gid_t ScratchUser::group_gid() const { return ::getgrnam(group_.c_str())->gr_gid; }

}  // namespace retort::testing
