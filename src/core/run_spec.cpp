#include "core/run_spec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/json_out.hpp"
#include "base/json_reader.hpp"

namespace retort {
namespace {

// The JSON keys, in field order: the array form gives the fields by position.
constexpr std::array<std::string_view, 13> kFields = {
    "adapter",   "cmd",   "env",     "secrets",           "branching-strategy",
    "output-branch",      "stop-grace-seconds", "wall-clock-seconds", "memory-mb",
    "vcpus",     "workspace-disk-mb", "oci-image", "egress-endpoints"};
constexpr size_t kRequiredFields = 2;  // adapter and cmd

template <typename T, typename Field>
Result<void> store(Result<T> value, Field& field) {
  if (!value) return fail(std::move(value).error());
  field = static_cast<Field>(std::move(*value));
  return {};
}

enum class StrategyKind { None, PoolClone };

Result<StrategyKind> read_strategy_tag(JsonReader& r) {
  auto kind = r.peek_value();
  if (!kind) return fail(std::move(kind).error());
  if (*kind != JsonReader::Kind::String) return fail(r.invalid_type("variant identifier"));
  auto tag = r.read_string();
  if (!tag) return fail(std::move(tag).error());
  if (*tag == "none") return StrategyKind::None;
  if (*tag == "pool-clone") return StrategyKind::PoolClone;
  return fail(r.error(fmt::format("unknown variant `{}`, expected `none` or `pool-clone`", *tag)));
}

// A member that follows or precedes "kind" and is read once the variant is known.
struct HeldMember {
  std::string key;
  size_t key_end;
  size_t value;
};

Result<BranchingStrategy> read_strategy_object(JsonReader& r) {
  if (auto open = r.begin_object(); !open) return fail(std::move(open).error());
  std::optional<StrategyKind> kind;
  std::vector<HeldMember> held;
  for (;;) {
    auto key = r.next_key();
    if (!key) return fail(std::move(key).error());
    if (!*key) break;
    if (**key == "kind") {
      if (kind) return fail(r.error_at("duplicate field `kind`", r.key_end()));
      auto tag = read_strategy_tag(r);
      if (!tag) return fail(std::move(tag).error());
      kind = *tag;
      continue;
    }
    held.push_back({std::move(**key), r.key_end(), r.offset()});
    if (auto skipped = r.skip_value(); !skipped) return fail(std::move(skipped).error());
  }
  size_t end = r.offset();
  if (!kind) return fail(r.error("missing field `kind`"));
  if (*kind == StrategyKind::None) return BranchingStrategy{};

  BranchingStrategy::PoolClone pool;
  bool have_base = false, have_import = false;
  for (const auto& member : held) {
    bool is_base = member.key == "base";
    if (!is_base && member.key != "import") continue;
    bool& seen = is_base ? have_base : have_import;
    if (seen) return fail(r.error_at(fmt::format("duplicate field `{}`", member.key), member.key_end));
    seen = true;
    r.seek(member.value);
    auto read = is_base ? store(r.read_string(), pool.base) : store(r.read_string_list(), pool.import);
    if (!read) return fail(std::move(read).error());
  }
  r.seek(end);
  if (!have_base) return fail(r.error("missing field `base`"));
  return BranchingStrategy{std::move(pool)};
}

Result<BranchingStrategy> read_strategy_array(JsonReader& r) {
  if (auto open = r.begin_array(); !open) return fail(std::move(open).error());
  auto has_tag = r.next_element();
  if (!has_tag) return fail(std::move(has_tag).error());
  if (!*has_tag) return fail(r.error("missing field `kind`"));
  auto kind = read_strategy_tag(r);
  if (!kind) return fail(std::move(kind).error());
  std::vector<size_t> rest;
  for (;;) {
    auto more = r.next_element();
    if (!more) return fail(std::move(more).error());
    if (!*more) break;
    rest.push_back(r.offset());
    if (auto skipped = r.skip_value(); !skipped) return fail(std::move(skipped).error());
  }
  size_t end = r.offset();
  if (*kind == StrategyKind::None) {
    if (!rest.empty()) {
      return fail(r.error(fmt::format("invalid length {}, expected 0 elements in sequence", rest.size())));
    }
    return BranchingStrategy{};
  }
  if (rest.empty()) {
    return fail(r.error(
        "invalid length 0, expected struct variant BranchingStrategy::PoolClone with 2 elements"));
  }
  BranchingStrategy::PoolClone pool;
  r.seek(rest[0]);
  if (auto base = store(r.read_string(), pool.base); !base) return fail(std::move(base).error());
  if (rest.size() > 1) {
    r.seek(rest[1]);
    if (auto import = store(r.read_string_list(), pool.import); !import) {
      return fail(std::move(import).error());
    }
  }
  r.seek(end);
  if (rest.size() > 2) {
    return fail(r.error(fmt::format("invalid length {}, expected 2 elements in sequence", rest.size())));
  }
  return BranchingStrategy{std::move(pool)};
}

// Reads the internally tagged strategy: an object with a "kind" member, or an
// array whose first element is the tag.
Result<BranchingStrategy> deserialize_branching_strategy(JsonReader& r) {
  auto kind = r.peek_value();
  if (!kind) return fail(std::move(kind).error());
  if (*kind == JsonReader::Kind::Object) return read_strategy_object(r);
  if (*kind == JsonReader::Kind::Array) return read_strategy_array(r);
  return fail(r.invalid_type("internally tagged enum BranchingStrategy"));
}

// The kind of a scalar, without its value.
std::string_view kind_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    default: return "string";
  }
}

// "invalid type" for the value at the reader's position, naming only its kind:
// a misplaced secret must not come back in the message that refuses it.
Error invalid_type_unechoed(JsonReader& r, std::string_view what) {
  auto kind = r.peek_value();
  if (!kind) return std::move(kind).error();
  if (*kind == JsonReader::Kind::Array || *kind == JsonReader::Kind::Object) return r.invalid_type(what);
  auto found = r.read_value();
  if (!found) return std::move(found).error();
  return r.error(fmt::format("invalid type: {}, expected {}", kind_name(*found), what));
}

// "env" and "secrets": a map of strings, read without ever quoting a value.
Result<TextMap> read_variables(JsonReader& r) {
  auto kind = r.peek_value();
  if (!kind) return fail(std::move(kind).error());
  if (*kind != JsonReader::Kind::Object) return fail(invalid_type_unechoed(r, "a map"));
  if (auto open = r.begin_object(); !open) return fail(std::move(open).error());
  TextMap out;
  for (;;) {
    auto key = r.next_key();
    if (!key) return fail(std::move(key).error());
    if (!*key) return out;
    auto value_kind = r.peek_value();
    if (!value_kind) return fail(std::move(value_kind).error());
    if (*value_kind != JsonReader::Kind::String) return fail(invalid_type_unechoed(r, "a string"));
    auto value = r.read_string();
    if (!value) return fail(std::move(value).error());
    out.insert_or_assign(std::move(**key), std::move(*value));
  }
}

Result<void> read_field(JsonReader& r, RunSpec& spec, size_t index) {
  constexpr uint64_t kU32 = UINT32_MAX, kU64 = UINT64_MAX;
  switch (index) {
    case 0: return store(r.read_string(), spec.adapter);
    case 1: return store(r.read_string_list(), spec.cmd);
    case 2: return store(read_variables(r), spec.env);
    case 3: return store(read_variables(r), spec.secrets);
    case 4: return store(deserialize_branching_strategy(r), spec.branching_strategy);
    case 5: return store(r.read_optional_string(), spec.output_branch);
    case 6: return store(r.read_unsigned(kU64, "u64"), spec.stop_grace_seconds);
    case 7: return store(r.read_unsigned(kU64, "u64"), spec.wall_clock_seconds);
    case 8: return store(r.read_unsigned(kU32, "u32"), spec.memory_mb);
    case 9: return store(r.read_unsigned(kU32, "u32"), spec.vcpus);
    case 10: return store(r.read_unsigned(kU32, "u32"), spec.workspace_disk_mb);
    case 11: return store(r.read_optional_string(), spec.oci_image);
    default: return store(r.read_string_list(), spec.egress_endpoints);
  }
}

Result<void> read_object_form(JsonReader& r, RunSpec& spec) {
  std::array<bool, kFields.size()> seen{};
  auto read = r.read_record(kFields, [&](size_t index) {
    seen[index] = true;
    return read_field(r, spec, index);
  });
  if (!read) return read;
  for (size_t i = 0; i < kRequiredFields; ++i) {
    if (!seen[i]) return fail(r.error(fmt::format("missing field `{}`", kFields[i])));
  }
  return {};
}

Result<void> read_array_form(JsonReader& r, RunSpec& spec) {
  if (auto open = r.begin_array(); !open) return open;
  for (size_t i = 0; i < kFields.size(); ++i) {
    auto more = r.next_element();
    if (!more) return fail(std::move(more).error());
    if (!*more) {
      if (i < kRequiredFields) {
        return fail(r.error(fmt::format("invalid length {}, expected struct RunSpec with 13 elements", i)));
      }
      return {};
    }
    if (auto field = read_field(r, spec, i); !field) return field;
  }
  auto more = r.next_element();
  if (!more) return fail(std::move(more).error());
  if (*more) return fail(r.error_at("trailing characters", r.offset() + 1));
  return {};
}

// The variables of one map ("env" or "secrets": the agent gets both) reach the
// system as "NAME=value" strings that end at the first NUL byte: a NUL or an
// "=" in a name would set another variable than the record says, and so would
// a NUL in an "env" value. (A secret's value may hold any bytes, since it is
// also what redaction looks for; its variable carries it up to its first NUL.)
// Of several faults the one of the smallest name is reported; a value is never
// shown, only its name.
Result<void> check_variables(std::string_view map_key, const TextMap& vars, bool check_values) {
  constexpr std::string_view kNul("\0", 1);
  std::vector<std::string_view> names;
  for (const auto& [name, value] : vars) names.push_back(name);
  std::sort(names.begin(), names.end());
  for (std::string_view name : names) {
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) {
      return fail(fmt::format("{} name {} is not a legal variable name (empty, or holding \"=\" or a NUL byte)",
                              map_key, json_quote(name)));
    }
    if (check_values && vars.at(std::string(name)).find(kNul) != std::string::npos) {
      return fail(fmt::format("{} value of {} holds a NUL byte", map_key, json_quote(name)));
    }
  }
  return {};
}

// The program and its arguments reach the system as strings that end at the
// first NUL byte. Of several faults the one of the first argument is reported.
Result<void> check_runnable(const RunSpec& spec) {
  constexpr std::string_view kNul("\0", 1);
  for (size_t i = 0; i < spec.cmd.size(); ++i) {
    if (spec.cmd[i].find(kNul) != std::string::npos) return fail(fmt::format("cmd[{}] holds a NUL byte", i));
  }
  if (auto env = check_variables("env", spec.env, true); !env) return env;
  return check_variables("secrets", spec.secrets, false);
}

}  // namespace

Result<RunSpec> parse_run_spec(std::string_view text) {
  JsonReader r(text);
  RunSpec spec;
  auto kind = r.peek_value();
  if (!kind) return fail(std::move(kind).error());
  Result<void> read;
  if (*kind == JsonReader::Kind::Object) {
    read = read_object_form(r, spec);
  } else if (*kind == JsonReader::Kind::Array) {
    read = read_array_form(r, spec);
  } else {
    return fail(r.invalid_type("struct RunSpec"));
  }
  if (!read) return fail(std::move(read).error());
  if (auto end = r.expect_end(); !end) return fail(std::move(end).error());

  if (spec.output_branch) {
    std::string_view branch = *spec.output_branch;
    for (std::string_view reserved : {"host/", "runs/"}) {
      if (branch.starts_with(reserved)) {
        return fail(fmt::format("output_branch {} falls in reserved namespace {}", branch, reserved));
      }
    }
    if (!is_legal_branch_name(branch)) {
      return fail(fmt::format("output_branch {} is not a legal git branch name", branch));
    }
  }
  if (auto runnable = check_runnable(spec); !runnable) return fail(std::move(runnable).error());
  return spec;
}

bool is_legal_branch_name(std::string_view name) {
  if (name.empty() || name == "HEAD" || name == "@") return false;
  if (name.front() == '-' || name.front() == '/') return false;
  if (name.back() == '.' || name.back() == '/') return false;
  for (std::string_view bad : {"..", "@{", "//"}) {
    if (name.find(bad) != std::string_view::npos) return false;
  }
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) return false;
    if (std::string_view(" *:?[^~\\").find(c) != std::string_view::npos) return false;
  }
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string_view component = name.substr(start, slash - start);
    if (component.empty() || component.front() == '.' || component.ends_with(".lock")) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace retort
