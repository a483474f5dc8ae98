// The user the program acts for when it runs as root, and giving up root for it.
//
// `resolve_target_user` decides who that is, through the `UserDb` interface so it
// can run against any user database. `apply_user_env` points the process
// environment at the user; `drop_privileges` also sets the process's groups and
// ids for good (the session command). The run command keeps root for the
// sandbox's network and acts for the user instead (`set_acting_user`): its work
// in the user's files, and the host agent, run with the user's ids.
// Call these on the main task before the command starts any task or thread:
// they change process-wide state.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/user_ids.hpp"

namespace retort {

// What the process knows about who started it.
struct HostIdentity {
  std::optional<std::string> as_user;
  std::optional<std::string> sudo_user;
  std::optional<std::uint32_t> sudo_uid;
  std::optional<std::uint32_t> sudo_gid;
  std::uint32_t euid = 0;
  std::uint32_t uid = 0;
};

struct UserEntry {
  std::string name;
  std::filesystem::path home;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string shell = {};  // the login shell; empty when the entry names none
};

// Never uid 0; its home existed as a directory when it was resolved.
struct TargetUser {
  std::string name;
  std::filesystem::path home;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string shell = {};  // the login shell; empty when the entry names none

  bool operator==(const TargetUser&) const = default;
};

class UserDb {
 public:
  virtual ~UserDb() = default;
  virtual std::optional<UserEntry> user_by_uid(std::uint32_t uid) const = 0;
  virtual std::optional<UserEntry> user_by_name(const std::string& name) const = 0;
  // True when `path` names a directory, following symbolic links.
  virtual bool home_exists(const std::filesystem::path& path) const = 0;
};

// The system's password database; a lookup error counts as no entry.
class SystemUserDb : public UserDb {
 public:
  std::optional<UserEntry> user_by_uid(std::uint32_t uid) const override;
  std::optional<UserEntry> user_by_name(const std::string& name) const override;
  bool home_exists(const std::filesystem::path& path) const override;
};

struct UserResolveError {
  struct NoTargetUser {};
  struct TargetIsRoot {
    std::string name;
  };
  struct HomeMissing {
    std::filesystem::path home;
  };
  struct UserNotFound {
    std::string looked_up;
  };
  using Variant = std::variant<NoTargetUser, TargetIsRoot, HomeMissing, UserNotFound>;

  UserResolveError() = default;
  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  UserResolveError(V&& v) : value(std::forward<V>(v)) {}

  std::string to_string() const;

  Variant value;
};


HostIdentity read_host_identity(std::optional<std::string> as_user);

// No target user (nullopt) when the effective user id is not 0.
Result<std::optional<TargetUser>, UserResolveError> resolve_target_user(const HostIdentity& identity,
                                                                         const UserDb& db);

// The variables `apply_user_env` sets, in the order it sets them.
std::vector<std::pair<std::string, std::string>> user_env(const TargetUser& user);
void apply_user_env(const TargetUser& user);

// The search path of a login environment.
// The system directories come too: the program runs tools from them (mkfs.ext4)
// as the user.
inline constexpr const char* kLoginPath = "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin";

// The environment a login of `user` would start with, for the processes the
// program runs as that user while it keeps root: HOME, USER, LOGNAME and
// SHELL from the account ("/bin/sh" for an entry that names no shell), PATH
// `kLoginPath`, and of the caller's environment `caller` (a null-terminated
// "NAME=VALUE" list) only TERM, LANG, the LC_ variables and TZ.
std::vector<std::pair<std::string, std::string>> login_environment(const TargetUser& user,
                                                                   const char* const* caller);

// Resolves the target user against the system database and, when there is one,
// applies its environment, then its supplementary groups, group ids and user ids;
// every child the process starts after that is set up as the user's (a session
// of its own, no terminal of the caller's) and starts from `login_environment`.
// The error is the message to print.
Result<std::optional<TargetUser>, std::string> drop_privileges(std::optional<std::string> as_user);

// The name of the process's real user, "root" when the lookup finds none.
std::string current_user_name();

// The ids the process takes on for `user`: its uid and gid, and the
// supplementary groups the group database gives its name and that gid.
UserIds user_ids(const TargetUser& user);

// The user a root process acts for without dropping its own ids (the run
// command): work that touches that user's files runs with the user's ids.
struct ActingUser {
  UserIds ids;
  std::filesystem::path home;
  // What every process of the user's ids starts from in place of the
  // program's environment (`login_environment`); empty leaves them the
  // program's.
  std::vector<std::pair<std::string, std::string>> env = {};
};

// Set on the main task before any task or thread starts; read from anywhere.
// Its `env` becomes the environment of children that take other ids
// (`set_other_ids_environment`).
void set_acting_user(std::optional<ActingUser> user);
const std::optional<ActingUser>& acting_user();

// Runs `job` on the acting user's file thread (see `FileIdsThread`), started at
// the first call. Needs an acting user.
Result<void> run_as_acting_user(const std::function<void()>& job);

// Runs `work` (returning a `Result`) with the acting user's filesystem ids and
// groups on the one thread that holds them, or here with the process's own ids
// when there is no acting user. `work` must be file work only: no child
// process, no network, no check of the thread's real or effective ids (that
// work goes through `run_with_user_ids`). Called again from inside `work`, it
// runs the inner work at once on the same thread.
template <typename Work>
auto as_acting_user(Work&& work) {
  if (!acting_user()) return work();
  return detail::run_capturing(work, [](const std::function<void()>& job) { return run_as_acting_user(job); });
}

}  // namespace retort

template <>
struct fmt::formatter<retort::UserResolveError> : retort::DisplayFormatter<retort::UserResolveError> {};
