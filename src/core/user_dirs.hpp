// Directories in the home of the user a root process acts for, opened so that
// nothing the user plants there can send the program elsewhere.
//
// Below the user's home every component is opened one at a time with
// O_NOFOLLOW | O_DIRECTORY (a link anywhere fails the open), must belong to the
// user or to root, and the directory finally opened must belong to the user.
// Work on its entries then goes through the descriptor with *at() calls, so
// renaming or replacing a directory of the path afterwards changes nothing.
//
// Call these with the acting user's ids (inside `as_acting_user`): what they
// create then belongs to the user. Without an acting user they open the path as
// the process's own user would, following links.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace retort {

struct DirSteps {
  // Creates missing components: the last with `last_mode`, the others with
  // 0o777, both before the umask.
  bool create = false;
  mode_t last_mode = 0777;
};

// Opens the directory `rel` (a relative path without "..") below the open
// directory `start`, one component at a time, never following a link. With
// `owner`, every component must belong to that user or to root, and the last
// one to that user.
Result<UniqueFd> open_dir_steps(int start, const std::filesystem::path& rel, const DirSteps& steps,
                                std::optional<uid_t> owner);

// Opens (and with `steps.create` makes) the directory `dir` for the acting user,
// as described above; `dir` is normally below the user's home (one that is not
// is walked from "/" the same way).
Result<UniqueFd> open_user_dir(const std::filesystem::path& dir, const DirSteps& steps = {});

// Creates the file `name` in the open directory `dir` for writing: never an
// existing entry, never through a link, with `mode` before the umask.
Result<UniqueFd> create_file_at(int dir, const std::string& name, mode_t mode);

}  // namespace retort
