#include "core/encoder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "base/std_streams.hpp"
#include "base/time_text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace retort {
namespace {

// Appends the text of `s` as a JSON string without its quotes, escaped as the
// JSON writer does it: quote, backslash and control characters; everything
// else goes out as it is. Returns false when `s` is not valid UTF-8, with `out`
// then holding part of it.
bool append_escaped_text(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t run = 0, i = 0;
  for (;;) {
    i = json_plain_run_end(s, i, /*stop_at_non_ascii=*/true);
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      int len = utf8_sequence_length(s, i);
      if (len < 0) return false;
      i += static_cast<size_t>(len);
      continue;
    }
    out.append(s.substr(run, i - run));
    run = ++i;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(s.substr(run));
  return true;
}

// Appends `s` as a JSON string; false as above.
bool append_escaped(std::string& out, std::string_view s) {
  out.push_back('"');
  if (!append_escaped_text(out, s)) return false;
  out.push_back('"');
  return true;
}

// Hands the start of a line that grows too long to hold to the transcript and
// standard output, and empties it.
using Spill = std::function<void(std::string&)>;

// Escaped, a string of control characters is six times longer: a string longer
// than this is escaped this much at a time, each part spilled, so that no line
// is held whole however long its strings are.
constexpr size_t kSpillSegment = size_t{256} << 10;

// Writes JSON text with every string redacted before it is escaped.
class LineWriter {
 public:
  LineWriter(std::string& out, const Redactor* redactor, const Spill* spill = nullptr)
      : out_(out), redactor_(redactor), spill_(spill) {}

  void string(std::string_view s) {
    if (spill_ != nullptr && s.size() > kSpillSegment) return long_string(s);
    // Most strings hold no secret and are valid UTF-8: they are escaped as they are.
    size_t mark = out_.size();
    if ((redactor_ == nullptr || !redactor_->finds_any(s)) && append_escaped(out_, s)) return;
    out_.resize(mark);
    std::string lossy;
    if (!is_valid_utf8(s)) s = lossy = utf8_lossy(s);
    if (redactor_ == nullptr) {
      append_escaped(out_, s);
      return;
    }
    // Kept per thread so that lines after the first allocate nothing here.
    thread_local std::string redacted;
    redacted.clear();
    redactor_->redact_append(s, redacted);
    append_escaped(out_, redacted);
  }

  // As `string`, a part at a time, each cut between characters and spilled.
  void long_string(std::string_view s) {
    std::string lossy, redacted;
    if (!is_valid_utf8(s)) s = lossy = utf8_lossy(s);
    if (redactor_ != nullptr && redactor_->finds_any(s)) {
      redactor_->redact_append(s, redacted);
      s = redacted;
    }
    out_.push_back('"');
    while (!s.empty()) {
      size_t n = std::min(s.size(), kSpillSegment);
      while (n < s.size() && is_utf8_continuation(s[n])) --n;
      append_escaped_text(out_, s.substr(0, n));
      s.remove_prefix(n);
      (*spill_)(out_);
    }
    out_.push_back('"');
  }

  // A number whose text is a secret value (a PIN in a tool's input) is
  // written as the marker string.
  void number(const Json& v) {
    size_t mark = out_.size();
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      fmt::format_to(std::back_inserter(out_), "{}", v.get<int64_t>());
    } else if (v.is_number_unsigned()) {
      fmt::format_to(std::back_inserter(out_), "{}", v.get<uint64_t>());
    } else {
      out_.append(v.dump());
    }
    if (redactor_ == nullptr) return;
    if (auto marker = redactor_->number_marker(std::string_view(out_).substr(mark))) {
      out_.resize(mark);
      append_escaped(out_, *marker);
    }
  }

  void member(std::string_view key, const Json& value) {
    string(key);
    out_.push_back(':');
    this->value(value);
  }

  void value(const Json& v) {
    switch (v.type()) {
      case Json::value_t::string:
        return string(v.get_ref<const std::string&>());
      case Json::value_t::object: {
        out_.push_back('{');
        bool first = true;
        for (const auto& [key, member_value] : v.items()) {
          if (!first) out_.push_back(',');
          first = false;
          member(key, member_value);
        }
        out_.push_back('}');
        return;
      }
      case Json::value_t::array: {
        out_.push_back('[');
        bool first = true;
        for (const auto& element : v) {
          if (!first) out_.push_back(',');
          first = false;
          value(element);
        }
        out_.push_back(']');
        return;
      }
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        return number(v);
      default:  // null, booleans: the JSON writer's own text
        out_.append(v.dump());
        return;
    }
  }

 private:
  std::string& out_;
  const Redactor* redactor_;
  const Spill* spill_;
};

bool is_payload(const Json& payload) { return payload.is_object() || payload.is_null(); }

// The fixed parts of a run's lines, written (and redacted) once per encoder.
struct Envelope {
  std::string head;      // {"schema_version":1,"run_id":"...","seq":
  std::string ts_key;    // ,"ts":
  std::string type_key;  // ,"type":
};

Envelope make_envelope(std::string_view run_id, const Redactor* redactor) {
  Envelope e;
  LineWriter head(e.head, redactor);
  e.head.push_back('{');
  head.string("schema_version");
  e.head.append(":1,");
  head.string("run_id");
  e.head.push_back(':');
  head.string(run_id);
  e.head.push_back(',');
  head.string("seq");
  e.head.push_back(':');
  e.ts_key.push_back(',');
  LineWriter(e.ts_key, redactor).string("ts");
  e.ts_key.push_back(':');
  e.type_key.push_back(',');
  LineWriter(e.type_key, redactor).string("type");
  e.type_key.push_back(':');
  return e;
}

// Appends the line of one event (without newline) to `out`.
void append_event(std::string& out, const Envelope& envelope, uint64_t seq, std::string_view ts,
                  std::string_view type, const Json& payload, const Redactor* redactor,
                  const Spill* spill = nullptr) {
  LineWriter w(out, redactor, spill);
  out.append(envelope.head);
  char digits[24];
  auto [digits_end, ec] = std::to_chars(digits, digits + sizeof digits, seq);
  out.append(digits, digits_end);
  out.append(envelope.ts_key);
  w.string(ts);
  out.append(envelope.type_key);
  w.string(type);
  if (payload.is_object()) {
    for (const auto& [key, value] : payload.items()) {
      out.push_back(',');
      w.member(key, value);
    }
  }
  out.push_back('}');
}

// Writes the time of an event now to `out[0, kTimeTextSize)`.
void now_event_time_to(char* out) {
  format_time_to(out, checked_now());
}

std::string now_event_time() {
  std::string ts(kTimeTextSize, '0');
  now_event_time_to(ts.data());
  return ts;
}

}  // namespace

TranscriptEvent new_transcript_event(std::string run_id, uint64_t seq, std::string type, Json payload) {
  return {1, std::move(run_id), seq, now_event_time(), std::move(type), std::move(payload)};
}

Result<std::string> serialize_transcript_event(const TranscriptEvent& event, const Redactor* redactor) {
  if (!is_payload(event.payload)) return fail("event payload is neither an object nor null");
  std::string out;
  append_event(out, make_envelope(event.run_id, redactor), event.seq, event.ts, event.type, event.payload,
               redactor);
  return out;
}

struct Encoder::State {
  // Bytes a failed write left behind get one more chance when the run's
  // encoder goes; there is no one left to tell if that fails too.
  ~State() {
    if (!unwritten.empty()) (void)write_all(file.get(), unwritten);
  }

  std::mutex mutex;
  std::string run_id;
  UniqueFd file;
  std::shared_ptr<const Redactor> redactor;  // shared with whoever cuts what it redacts
  Envelope envelope;
  uint64_t next_seq = 0;
  std::string unwritten;  // bytes of earlier lines that failed to reach the file
  std::string line;       // reused for every event
  bool stdout_failed = false;
  bool ended = false;  // a "run_ended" line was taken in
};

Encoder::Encoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

const std::string& Encoder::run_id() const { return state_->run_id; }
std::shared_ptr<const Redactor> Encoder::redactor() const { return state_->redactor; }
bool Encoder::ended() const {
  std::lock_guard guard(state_->mutex);
  return state_->ended;
}

Result<Encoder> open_transcript(std::string run_id, const std::filesystem::path& path,
                                std::optional<Redactor> redactor) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return fail(last_os_error());
  auto state = std::make_unique<Encoder::State>();
  state->run_id = std::move(run_id);
  state->file = std::move(fd);
  if (redactor) state->redactor = std::make_shared<const Redactor>(std::move(*redactor));
  state->envelope = make_envelope(state->run_id, state->redactor.get());
  return Encoder(std::move(state));
}

namespace {

// Appends one event's line to `out` under the encoder's lock, taking its sequence number.
void append_line(Encoder::State& st, std::string& out, std::string_view type, const Json& payload,
                 const Spill& spill) {
  uint64_t seq = st.next_seq++;
  if (type == "run_ended") st.ended = true;
  if (!is_payload(payload)) {
    throw std::logic_error(fmt::format("payload of event {} is neither an object nor null", type));
  }
  char ts[kTimeTextSize];
  now_event_time_to(ts);
  append_event(out, st.envelope, seq, std::string_view(ts, sizeof ts), type, payload,
               st.redactor.get(), &spill);
  out.push_back('\n');
}

// Writes whole lines to the transcript file first, the durable record, then to
// standard output. Standard output is a copy for whoever reads it: once it
// fails (a reader that went away), the run goes on without it and the file
// keeps the record, to its end.
Result<void> write_lines(Encoder::State& st, const std::string& lines) {
  size_t done = 0;
  Result<void> to_file;
  if (st.unwritten.empty()) {
    to_file = write_all(st.file.get(), lines, &done);
    if (!to_file) st.unwritten.assign(lines, done);
  } else {
    st.unwritten.append(lines);
    to_file = write_all(st.file.get(), st.unwritten, &done);
    st.unwritten.erase(0, done);
  }

  if (!st.stdout_failed) {
    Result<void> to_stdout;
    {
      std::lock_guard out_guard(stdout_lock());
      to_stdout = write_all(STDOUT_FILENO, lines);
    }
    if (!to_stdout && to_stdout.error().os_code() != EBADF) {
      st.stdout_failed = true;
      print_stderr_line(fmt::format(
          "[encoder] standard output failed ({}); the run goes on, its events in the transcript file only",
          to_stdout.error()));
    }
  }
  return to_file;
}

// Writes the lines of `events` (type and payload each), a long one in parts as it is built.
template <typename Events>
Result<void> write_events(Encoder::State& st, const Events& events) {
  Result<void> first_error;
  auto keep_first = [&](Result<void> r) {
    if (!r && first_error) first_error = std::move(r);
  };
  const Spill spill = [&](std::string& out) {
    keep_first(write_lines(st, out));
    out.clear();
  };
  st.line.clear();
  for (const auto& [type, payload] : events) append_line(st, st.line, type, payload, spill);
  keep_first(write_lines(st, st.line));
  return first_error;
}

}  // namespace

Result<void> emit_event(Encoder& encoder, std::string_view type, const Json& payload) {
  auto& st = *encoder.state_;
  std::lock_guard guard(st.mutex);
  const std::pair<std::string_view, const Json&> one[] = {{type, payload}};
  return write_events(st, one);
}

Result<void> emit_events(Encoder& encoder, const std::vector<AgentEvent>& events) {
  if (events.empty()) return {};
  auto& st = *encoder.state_;
  std::lock_guard guard(st.mutex);
  return write_events(st, events);
}

}  // namespace retort
