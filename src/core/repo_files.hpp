// The files of a repository or a work tree that someone else wrote, checked
// before git opens them: no entry at a path git opens may make it wait for
// ever (a named pipe, a device) or lead it somewhere else (a symbolic link
// that git follows, a file that names another repository's objects). Blocking
// walks that never follow a link, within the standard bounds of a tree walk
// (base/file_tree.hpp) and ended by `cut_off`; run them off the scheduler's
// threads, with the ids of whoever wrote the tree.
#pragma once

#include <filesystem>
#include <memory>

#include "base/cut_off.hpp"
#include "base/error.hpp"

namespace retort {

// In the repository directory `git_dir`: refuses anything but directories and
// regular files, at any depth, and the files through which git reads objects
// or refs from other places ("commondir", "objects/info/alternates",
// "objects/info/http-alternates"). The error names the entry below `git_dir`.
Result<void> check_repository_files(const std::filesystem::path& git_dir,
                                   const std::shared_ptr<CutOff>& cut_off = {});

// In the work tree `work_tree`: its `.git` must be a directory that passes
// `check_repository_files`; elsewhere, what git looks for in any directory
// (".gitignore", ".gitattributes", ".gitmodules", ".mailmap", a nested
// repository's ".git") must be a directory or a regular file, but for the
// symbolic links git never follows there (".gitignore", ".gitattributes",
// ".mailmap"); inside a directory named ".git" everything must be one. The
// error names the entry below `work_tree`.
Result<void> check_work_tree_files(const std::filesystem::path& work_tree,
                                   const std::shared_ptr<CutOff>& cut_off = {});

}  // namespace retort
