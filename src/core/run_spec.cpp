#include "core/run_spec.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdint>

#include "base/json_out.hpp"
#include "base/json_reader.hpp"
#include "base/utf8.hpp"
#include "core/redactor.hpp"

namespace retort {
namespace {

// The JSON keys, in field order: the array form gives the fields by position.
constexpr std::array<std::string_view, 13> kFields = {
    "adapter",   "cmd",   "env",     "secrets",           "branching-strategy",
    "output-branch",      "stop-grace-seconds", "wall-clock-seconds", "memory-mb",
    "vcpus",     "workspace-disk-mb", "oci-image", "egress-endpoints"};
constexpr size_t kRequiredFields = 2;  // adapter and cmd

constexpr std::array<std::string_view, 3> kStrategyKeys = {"kind", "base", "import"};

// "unknown <what> "<name>" <where>", with the nearest known name when one is
// near enough to be the one meant (or begins with the name), else the list.
template <size_t N>
std::string unknown_name_warning(std::string_view what, std::string_view name, std::string_view where,
                                 const std::array<std::string_view, N>& known) {
  std::string_view nearest;
  size_t best = SIZE_MAX;
  for (std::string_view candidate : known) {
    size_t d = name_distance(name, candidate);
    if (!name.empty() && candidate.starts_with(name)) d = std::min<size_t>(d, 1);
    if (d < best) best = d, nearest = candidate;
  }
  std::string shown = json_quote(utf8_lossy(name));
  if (best <= std::max<size_t>(2, name.size() / 3)) {
    return fmt::format("unknown {} {} {} (did you mean {}?)", what, shown, where, json_quote(nearest));
  }
  std::vector<std::string> names;
  for (std::string_view candidate : known) names.push_back(json_quote(candidate));
  return fmt::format("unknown {} {} {} (known: {})", what, shown, where, fmt::join(names, ", "));
}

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

Result<BranchingStrategy> read_strategy_object(JsonReader& r, std::vector<std::string>& warnings) {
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
  if (*kind == StrategyKind::None) {
    for (const auto& member : held) {
      if (member.key == "base" || member.key == "import") continue;
      warnings.push_back(unknown_name_warning("key", member.key, "in \"branching-strategy\"", kStrategyKeys));
    }
    return BranchingStrategy{};
  }

  BranchingStrategy::PoolClone pool;
  bool have_base = false, have_import = false;
  for (const auto& member : held) {
    bool is_base = member.key == "base";
    if (!is_base && member.key != "import") {
      warnings.push_back(unknown_name_warning("key", member.key, "in \"branching-strategy\"", kStrategyKeys));
      continue;
    }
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
Result<BranchingStrategy> deserialize_branching_strategy(JsonReader& r, std::vector<std::string>& warnings) {
  auto kind = r.peek_value();
  if (!kind) return fail(std::move(kind).error());
  if (*kind == JsonReader::Kind::Object) return read_strategy_object(r, warnings);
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

// "env" and "secrets": a map of strings, read without ever quoting a value. A
// name given twice in "secrets" is refused: only one of its values could be
// the agent's and be redacted, and the other would stay in the clear in the
// run's records.
Result<TextMap> read_variables(JsonReader& r, std::string_view map_key) {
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
    if (map_key == "secrets" && out.contains(**key)) {
      return fail(r.error_at(fmt::format("secret name {} is given twice in \"secrets\"; give each secret once",
                                         json_quote(**key)),
                             r.key_end()));
    }
    out.insert_or_assign(std::move(**key), std::move(*value));
  }
}

Result<void> read_field(JsonReader& r, RunSpec& spec, size_t index, std::vector<std::string>& warnings) {
  constexpr uint64_t kU32 = UINT32_MAX, kU64 = UINT64_MAX;
  switch (index) {
    case 0: return store(r.read_string(), spec.adapter);
    case 1: return store(r.read_string_list(), spec.cmd);
    case 2: return store(read_variables(r, "env"), spec.env);
    case 3: return store(read_variables(r, "secrets"), spec.secrets);
    case 4: return store(deserialize_branching_strategy(r, warnings), spec.branching_strategy);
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

Result<void> read_object_form(JsonReader& r, RunSpec& spec, std::vector<std::string>& warnings) {
  if (auto open = r.begin_object(); !open) return open;
  std::array<bool, kFields.size()> seen{};
  for (;;) {
    auto key = r.next_key();
    if (!key) return fail(std::move(key).error());
    if (!*key) break;
    auto it = std::find(kFields.begin(), kFields.end(), **key);
    if (it == kFields.end()) {
      warnings.push_back(unknown_name_warning("key", **key, "in the run specification", kFields));
      if (auto skipped = r.skip_value(); !skipped) return skipped;
      continue;
    }
    auto index = static_cast<size_t>(it - kFields.begin());
    if (seen[index]) return fail(r.error_at(fmt::format("duplicate field `{}`", **key), r.key_end()));
    seen[index] = true;
    if (auto read = read_field(r, spec, index, warnings); !read) return read;
  }
  for (size_t i = 0; i < kRequiredFields; ++i) {
    if (!seen[i]) return fail(r.error(fmt::format("missing field `{}`", kFields[i])));
  }
  return {};
}

Result<void> read_array_form(JsonReader& r, RunSpec& spec, std::vector<std::string>& warnings) {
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
    if (auto field = read_field(r, spec, i, warnings); !field) return field;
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

namespace {

// The record's text read into `spec`, and its output branch checked: the steps
// whose errors may quote a piece of the text.
Result<void> read_run_spec(std::string_view text, std::vector<std::string>& warnings, RunSpec& spec) {
  JsonReader r(text);
  auto kind = r.peek_value();
  if (!kind) return fail(std::move(kind).error());
  Result<void> read;
  if (*kind == JsonReader::Kind::Object) {
    read = read_object_form(r, spec, warnings);
  } else if (*kind == JsonReader::Kind::Array) {
    read = read_array_form(r, spec, warnings);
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
  if (std::find(kKnownAdapters.begin(), kKnownAdapters.end(), spec.adapter) == kKnownAdapters.end() &&
      spec.adapter != kPlainAdapter) {
    warnings.push_back(unknown_name_warning("adapter", spec.adapter, "in the run specification", kKnownAdapters) +
                       "; its output is recorded as plain text");
  }
  return {};
}

// The values of "secrets" and "env" that a failed parse may have reached: those
// read before the failure and, when the text is JSON at all, every one it holds.
TextMap values_to_hide(std::string_view text, const RunSpec& partial) {
  TextMap hidden;
  // A value of a few bytes is no secret worth the name, and hiding it would
  // garble the message's own words and its line and column.
  constexpr size_t kShortest = 4;
  auto add = [&](const std::string& name, const std::string& value) {
    if (value.size() >= kShortest) hidden.try_emplace(name, value);
  };
  for (const auto* vars : {&partial.secrets, &partial.env}) {
    for (const auto& [name, value] : *vars) add(name, value);
  }
  Json whole = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  auto take = [&](const Json& vars) {
    if (!vars.is_object()) return;
    for (const auto& [name, value] : vars.items()) {
      if (value.is_string()) add(name, value.get<std::string>());
    }
  };
  if (whole.is_object()) {
    for (const char* key : {"secrets", "env"}) {
      if (auto it = whole.find(key); it != whole.end()) take(*it);
    }
  } else if (whole.is_array()) {
    for (size_t i : {size_t{3}, size_t{2}}) {
      if (i < whole.size()) take(whole[i]);
    }
  }
  return hidden;
}

}  // namespace

Result<RunSpec> parse_run_spec(std::string_view text, std::vector<std::string>* warnings) {
  std::vector<std::string> found;
  RunSpec spec;
  if (auto read = read_run_spec(text, found, spec); !read) {
    // An error may quote a piece of the text, and that piece may be a secret
    // or a variable's value (an output branch that spells one, say).
    auto redactor = new_redactor(values_to_hide(text, spec));
    if (!redactor) return fail(std::move(read).error());
    return fail(redactor->redact(read.error().chain_text()));
  }
  // Its errors quote names only.
  if (auto runnable = check_runnable(spec); !runnable) return fail(std::move(runnable).error());
  if (warnings) *warnings = std::move(found);
  return spec;
}

size_t name_distance(std::string_view a, std::string_view b) {
  auto fold = [](char c) { return c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (fold(a[i - 1]) == fold(b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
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
