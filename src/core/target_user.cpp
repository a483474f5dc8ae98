#include "core/target_user.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/process.hpp"
#include "base/utf8.hpp"
#include "base/text.hpp"
#include "core/paths.hpp"

namespace retort {

namespace {

// A null entry means the lookup found no one; a null shell becomes an empty string, which
// `login_environment` later replaces with "/bin/sh".
std::optional<UserEntry> entry_from(const passwd* pw) {
  if (pw == nullptr) return std::nullopt;
  return UserEntry{pw->pw_name, pw->pw_dir, pw->pw_uid, pw->pw_gid, pw->pw_shell ? pw->pw_shell : ""};
}

// Runs one reentrant password-database lookup, growing the buffer on ERANGE.
template <typename Lookup>
std::optional<UserEntry> lookup_user(Lookup lookup) {
  // `sysconf` returns -1 when there is no fixed bound, so 1024 bytes is the fallback start.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = lookup(&pw, buf.data(), buf.size(), &found);
    // Doubling stops once the buffer reaches 1 MiB: from 1024 that is ten retries, after which
    // ERANGE counts as a failure below.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // Any lookup error reads as "no such user", the same as a missing entry.
    if (rc != 0) return std::nullopt;
    return entry_from(found);
  }
}

}  // namespace

std::optional<UserEntry> SystemUserDb::user_by_uid(std::uint32_t uid) const {
  return lookup_user([uid](passwd* pw, char* buf, size_t len, passwd** found) {
    return ::getpwuid_r(static_cast<uid_t>(uid), pw, buf, len, found);
  });
}

std::optional<UserEntry> SystemUserDb::user_by_name(const std::string& name) const {
  return lookup_user([&name](passwd* pw, char* buf, size_t len, passwd** found) {
    return ::getpwnam_r(name.c_str(), pw, buf, len, found);
  });
}

// `stat` follows symlinks; any failure, or a non-directory, counts as missing.
bool SystemUserDb::home_exists(const std::filesystem::path& path) const {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string UserResolveError::to_string() const {
  struct Text {
    std::string operator()(const NoTargetUser&) const {
      return "retort-core is running as root but cannot determine which user to act for: run it through sudo "
             "from that user's account (sudo retort-core ...), or name the user with --as-user <name|uid>";
    }
    std::string operator()(const TargetIsRoot& e) const {
      return fmt::format("resolved target user is root (uid 0) via {} \u2014 dropping to root is not permitted", e.name);
    }
    std::string operator()(const HomeMissing& e) const {
      return fmt::format("resolved user's home directory {} does not exist", utf8_lossy(e.home.native()));
    }
    std::string operator()(const UserNotFound& e) const {
      return fmt::format("user {} not found in the password database", e.looked_up);
    }
  };
  return std::visit(Text{}, value);
}

HostIdentity read_host_identity(std::optional<std::string> as_user) {
  HostIdentity id;
  id.as_user = std::move(as_user);
  id.euid = ::geteuid();
  id.uid = ::getuid();
  auto sudo_uid = env_text("SUDO_UID");
  auto sudo_gid = env_text("SUDO_GID");
  if (sudo_uid) id.sudo_uid = parse_decimal<std::uint32_t>(*sudo_uid);
  if (sudo_gid) id.sudo_gid = parse_decimal<std::uint32_t>(*sudo_gid);
  id.sudo_user = env_text("SUDO_USER");
  return id;
}

Result<std::optional<TargetUser>, UserResolveError> resolve_target_user(const HostIdentity& identity,
                                                                         const UserDb& db) {
  using E = UserResolveError;
  // Without an effective uid of 0 there is nothing to drop: an empty result, not an error.
  if (identity.euid != 0) return std::optional<TargetUser>();

  std::optional<UserEntry> entry;
  std::optional<std::uint32_t> gid_override;
  // Precedence is `--as-user`, then sudo's variables, then the real uid. An `--as-user` that
  // parses as a number is taken as a uid, so "1000" finds uid 1000, never a user named "1000".
  if (identity.as_user) {
    const std::string& as_user = *identity.as_user;
    auto uid = parse_decimal<std::uint32_t>(as_user);
    entry = uid ? db.user_by_uid(*uid) : db.user_by_name(as_user);
    if (!entry) return fail(E::UserNotFound{as_user});
  } else if (identity.sudo_uid) {
    // Sudo's user name is looked up before its uid when both are set; only in this branch does
    // SUDO_GID replace the database's primary group.
    if (identity.sudo_user) {
      entry = db.user_by_name(*identity.sudo_user);
      if (!entry) return fail(E::UserNotFound{*identity.sudo_user});
    } else {
      entry = db.user_by_uid(*identity.sudo_uid);
      if (!entry) return fail(E::UserNotFound{std::to_string(*identity.sudo_uid)});
    }
    gid_override = identity.sudo_gid;
  } else {
    // Real root with no sudo variables and no `--as-user` gives nothing to go by.
    if (identity.uid == 0) return fail(E::NoTargetUser{});
    entry = db.user_by_uid(identity.uid);
    if (!entry) return fail(E::UserNotFound{std::to_string(identity.uid)});
  }

  // Checked after every branch, so `--as-user root` or `--as-user 0` is refused too.
  if (entry->uid == 0) return fail(E::TargetIsRoot{entry->name});
  if (!db.home_exists(entry->home)) return fail(E::HomeMissing{entry->home});
  return std::optional<TargetUser>(
      TargetUser{entry->name, entry->home, entry->uid, gid_override.value_or(entry->gid), entry->shell});
}

std::vector<std::pair<std::string, std::string>> user_env(const TargetUser& user) {
  const std::string home = user.home.native();
  return {
      {"HOME", home},
      {"USER", user.name},
      {"LOGNAME", user.name},
      {"XDG_DATA_HOME", (user.home / ".local" / "share").native()},
      {"XDG_CACHE_HOME", (user.home / ".cache").native()},
      {"XDG_RUNTIME_DIR", fmt::format("/run/user/{}", user.uid)},
  };
}

std::vector<std::pair<std::string, std::string>> login_environment(const TargetUser& user,
                                                                   const char* const* caller) {
  std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", user.home.native()},
      {"USER", user.name},
      {"LOGNAME", user.name},
      {"SHELL", user.shell.empty() ? std::string("/bin/sh") : user.shell},
      {"PATH", kLoginPath},
  };
  // What a terminal and a locale need: the user sees text as the caller does.
  for (const char* const* e = caller; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = kv.substr(0, eq);
    if (name == "TERM" || name == "LANG" || name == "TZ" || name.starts_with("LC_")) {
      env.emplace_back(std::string(name), std::string(kv.substr(eq + 1)));
    }
  }
  return env;
}

void apply_user_env(const TargetUser& user) {
  for (const auto& [name, value] : user_env(user)) ::setenv(name.c_str(), value.c_str(), 1);
}

UserIds user_ids(const TargetUser& user) {
  UserIds ids{static_cast<uid_t>(user.uid), static_cast<gid_t>(user.gid), {}};
  int count = 32;
  for (;;) {
    ids.groups.resize(static_cast<size_t>(count));
    int want = count;
    // A negative return means the array was too small, and `want` is then set to the count needed.
    if (::getgrouplist(user.name.c_str(), ids.gid, ids.groups.data(), &want) >= 0) {
      ids.groups.resize(static_cast<size_t>(want));
      return ids;
    }
    // Too small: `want` now holds the number needed. The kernel takes no more
    // than 65536 groups, and neither does this.
    count = want > count ? want : count * 2;
    if (count > 65536) count = 65536;
    // Once a call with 65536 slots has failed, the ids go back as `getgrouplist` left them.
    if (ids.groups.size() == 65536) return ids;
  }
}

namespace {
// Process-wide state shared by `set_acting_user`, `acting_user` and `run_as_acting_user`.
std::optional<ActingUser> g_acting_user;
// Its thread ends when it goes (a new acting user replaces it).
std::unique_ptr<FileIdsThread> g_acting_thread;
}  // namespace

void set_acting_user(std::optional<ActingUser> user) {
  // The old thread is destroyed, and so ended, before a new one starts with the new user's ids.
  g_acting_thread.reset(user ? new FileIdsThread(user->ids) : nullptr);
  // An acting user with an empty environment map is treated like none: the children's environment
  // override is cleared.
  if (user && !user->env.empty()) {
    set_other_ids_environment(user->env);
  } else {
    set_other_ids_environment(std::nullopt);
  }
  g_acting_user = std::move(user);
}
const std::optional<ActingUser>& acting_user() { return g_acting_user; }

Result<void> run_as_acting_user(const std::function<void()>& job) {
  // `run_as_acting_user` fails until `set_acting_user` has set a user.
  if (!g_acting_thread) return fail("no user to act for");
  return g_acting_thread->run(job);
}

Result<std::optional<TargetUser>, std::string> drop_privileges(std::optional<std::string> as_user) {
  auto resolved = resolve_target_user(read_host_identity(std::move(as_user)), SystemUserDb{});
  auto refuse = [](std::string message) { return Unexpected<std::string>{std::move(message)}; };
  if (!resolved) return refuse(resolved.error().to_string());
  if (!*resolved) return std::optional<TargetUser>();
  const TargetUser& user = **resolved;

  // The environment is switched while still root, before any id changes.
  apply_user_env(user);
  // Groups and gid are set first because both need root; after `setresuid` they could no longer be
  // changed. Setting real, effective and saved ids leaves no way back to root.
  if (::initgroups(user.name.c_str(), static_cast<gid_t>(user.gid)) != 0) {
    return refuse(fmt::format("initgroups failed: {}", os_error_name_text(errno)));
  }
  if (::setresgid(user.gid, user.gid, user.gid) != 0) {
    return refuse(fmt::format("setresgid failed: {}", os_error_name_text(errno)));
  }
  if (::setresuid(user.uid, user.uid, user.uid) != 0) {
    return refuse(fmt::format("setresuid failed: {}", os_error_name_text(errno)));
  }
  // The process keeps root's environment for its own settings, but all it
  // starts from here on is the user's: a login's environment, nothing of root's.
  set_other_ids_environment(login_environment(user, environ));
  set_every_child_users(true);
  return *resolved;
}

std::string current_user_name() {
  auto user = SystemUserDb().user_by_uid(::getuid());
  // An uid with no password entry is named "root".
  return user ? user->name : "root";
}

}  // namespace retort
