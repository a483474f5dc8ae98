// The run specification: what one agent run is to do, parsed from the JSON text
// of `--spec`, in its object form or its array form (fields by position).
//
// Parsing does no I/O and keeps no state; the record is only read afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/text.hpp"

namespace retort {

// How a run in a session prepares its workspace.
struct BranchingStrategy {
  struct None {
    bool operator==(const None&) const = default;
  };
  // Clone pool branch `base` into the workspace and add the pool branches `import`.
  struct PoolClone {
    std::string base;
    std::vector<std::string> import;
    bool operator==(const PoolClone&) const = default;
  };

  std::variant<None, PoolClone> kind;

  bool operator==(const BranchingStrategy&) const = default;
};

struct RunSpec {
  std::string adapter;
  std::vector<std::string> cmd;
  TextMap env;
  TextMap secrets;
  BranchingStrategy branching_strategy;
  std::optional<std::string> output_branch;
  uint64_t stop_grace_seconds = 10;
  uint64_t wall_clock_seconds = 1800;
  uint32_t memory_mb = 4096;
  uint32_t vcpus = 2;
  uint32_t workspace_disk_mb = 10240;
  std::optional<std::string> oci_image;
  std::vector<std::string> egress_endpoints;
};

// The adapters whose output is parsed into typed events, and the name that asks
// for plain text (any other name gets plain text too, with a warning).
inline constexpr std::array<std::string_view, 4> kKnownAdapters = {"claude-code", "codex", "pi", "aider"};
inline constexpr std::string_view kPlainAdapter = "plain";

// The record, or an error whose message is the user's text: a JSON error with
// its "at line {} column {}" position, a refused output branch or a secret
// name given twice. The message never holds a value of "secrets"
// or "env". `warnings`, when given, gets one line per key the record does not
// know (they are ignored) and for an adapter name that is none of the known
// ones, each naming the nearest known name.
Result<RunSpec> parse_run_spec(std::string_view text, std::vector<std::string>* warnings = nullptr);

// How far apart two names are for a reader: the edits between them, with case
// and "_" against "-" not counted. What a misspelt name is matched by.
size_t name_distance(std::string_view a, std::string_view b);

// Whether git would accept `name` as a branch name.
bool is_legal_branch_name(std::string_view name);

}  // namespace retort
