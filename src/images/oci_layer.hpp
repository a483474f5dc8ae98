// Application of one OCI image layer (a gzip-compressed tar archive with
// whiteouts) onto a directory.
//
// Nothing is ever written or removed outside the root directory: entry paths are
// taken relative to the root with ".." refused, every parent directory is opened
// beneath the root without leaving it through symbolic links (openat2 with
// RESOLVE_BENEATH), the last component is never followed, and a hard link must
// name a target beneath the root. Permission bits (set-user-id, set-group-id and
// sticky included) and modification times are applied; ownership and extended
// attributes are not. Directory modes and times are set once the layer's entries
// are all written, so a read-only directory can still receive its children.
#pragma once

#include <filesystem>

#include "base/error.hpp"

namespace retort {

// Applies the layer read from `layer_fd` (from its current offset) onto `root`,
// an existing directory. Synchronous. Entries written before a failure stay.
Result<void> apply_layer(const std::filesystem::path& root, int layer_fd);

}  // namespace retort
