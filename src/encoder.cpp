/*
 * Writes transcript events as one JSON line each, appended to a transcript file and copied to
 * standard output. append_event lays out the fixed fields and then the payload's members through
 * LineWriter. LineWriter passes every string, keys included, through the optional Redactor before
 * append_escaped escapes it. emit_event holds the encoder's mutex while it numbers, builds and
 * writes a line, and bytes the file refused are written ahead of later lines.
 */
#include "encoder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>

#include "std_streams.hpp"
#include "time_text.hpp"
#include "unique_fd.hpp"

namespace retort {
namespace {

// Escape of each byte in a JSON string, as the JSON writer does it: quote,
// backslash and control characters; everything else goes out as it is.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  // Only bytes 0x00 to 0x1F, the quote and the backslash are escaped. Bytes from 0x80 up pass
  // unchanged, so valid UTF-8 stays as it is.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // run marks the start of the span not yet copied, so plain text is appended in whole spans. For
  // a"b, the span a goes out, then \", then b at the end.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!kNeedsEscape[c]) continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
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
  out.push_back('"');
}

// Writes JSON text with every string redacted before it is escaped.
class LineWriter {
 public:
  LineWriter(std::string& out, const Redactor* redactor) : out_(out), redactor_(redactor) {}

  void string(std::string_view s) {
    std::string lossy;
    // Invalid UTF-8 is replaced first so the line stays valid JSON. lossy keeps the replacement
    // alive while s views it.
    if (!is_valid_utf8(s)) s = lossy = utf8_lossy(s);
    if (redactor_ == nullptr) return append_escaped(out_, s);
    scratch_.clear();
    redactor_->redact_append(s, scratch_);
    append_escaped(out_, scratch_);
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
        fmt::format_to(std::back_inserter(out_), "{}", v.get<int64_t>());
        return;
      case Json::value_t::number_unsigned:
        fmt::format_to(std::back_inserter(out_), "{}", v.get<uint64_t>());
        return;
      default:  // null, booleans, floating point: the JSON writer's own text
        out_.append(v.dump());
        return;
    }
  }

 private:
  std::string& out_;
  const Redactor* redactor_;
  std::string scratch_;
};

bool is_payload(const Json& payload) { return payload.is_object() || payload.is_null(); }

// Appends the line of one event (without newline) to `out`.
void append_event(std::string& out, std::string_view run_id, uint64_t seq, std::string_view ts,
                  std::string_view type, const Json& payload, const Redactor* redactor) {
  LineWriter w(out, redactor);
  // The fixed fields come first in this order, with schema_version always 1. The payload's members
  // follow at the same level; a null payload adds nothing after type.
  out.push_back('{');
  w.string("schema_version");
  out.append(":1,");
  w.string("run_id");
  out.push_back(':');
  w.string(run_id);
  out.push_back(',');
  w.string("seq");
  fmt::format_to(std::back_inserter(out), ":{},", seq);
  w.string("ts");
  out.push_back(':');
  w.string(ts);
  out.push_back(',');
  w.string("type");
  out.push_back(':');
  w.string(type);
  if (payload.is_object()) {
    for (const auto& [key, value] : payload.items()) {
      out.push_back(',');
      w.member(key, value);
    }
  }
  out.push_back('}');
}

std::string now_event_time() {
  auto now = std::chrono::system_clock::now();
  if (now.time_since_epoch().count() < 0) throw std::logic_error("clock before epoch");
  return format_time(now);
}

// Writes `data` from `*done` on; returns 0 or the errno of the failed write,
// with `*done` counting what went out.
int write_from(int fd, std::string_view data, size_t* done) {
  // Retries interrupted writes and loops over short ones, so on failure *done holds the exact
  // count already written.
  while (*done < data.size()) {
    ssize_t n = ::write(fd, data.data() + *done, data.size() - *done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    *done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

TranscriptEvent new_transcript_event(std::string run_id, uint64_t seq, std::string type, Json payload) {
  return {1, std::move(run_id), seq, now_event_time(), std::move(type), std::move(payload)};
}

Result<std::string> serialize_transcript_event(const TranscriptEvent& event, const Redactor* redactor) {
  // Reported here as a Result, whereas emit_event throws for the same payload.
  if (!is_payload(event.payload)) return fail("event payload is neither an object nor null");
  std::string out;
  append_event(out, event.run_id, event.seq, event.ts, event.type, event.payload, redactor);
  return out;
}

// The mutex guards every other member, since emit_event reads and changes them together.
struct Encoder::State {
  std::mutex mutex;
  std::string run_id;
  UniqueFd file;
  std::optional<Redactor> redactor;
  uint64_t next_seq = 0;
  std::string unwritten;  // bytes of earlier lines that failed to reach the file
  std::string line;       // reused for every event
};

Encoder::Encoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, because destroying the unique_ptr to it needs the full
// type.
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

const std::string& Encoder::run_id() const { return state_->run_id; }

Result<Encoder> open_transcript(std::string run_id, const std::filesystem::path& path,
                                std::optional<Redactor> redactor) {
  // O_APPEND puts every write at the end, so an existing transcript is extended. The mode 0666
  // applies before the umask.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return fail(last_os_error());
  auto state = std::make_unique<Encoder::State>();
  state->run_id = std::move(run_id);
  state->file = std::move(fd);
  state->redactor = std::move(redactor);
  return Encoder(std::move(state));
}

Result<void> emit_event(Encoder& encoder, std::string_view type, Json payload) {
  auto& st = *encoder.state_;
  std::lock_guard guard(st.mutex);
  // Taken under the mutex, so concurrent callers get distinct numbers in the order their lines
  // reach the file.
  uint64_t seq = st.next_seq++;
  if (!is_payload(payload)) {
    throw std::logic_error(fmt::format("payload of event {} is neither an object nor null", type));
  }
  std::string& line = st.line;
  line.clear();
  append_event(line, st.run_id, seq, now_event_time(), type, payload,
               st.redactor ? &*st.redactor : nullptr);
  line.push_back('\n');

  // The durable record first.
  int file_error = 0;
  size_t done = 0;
  // With nothing pending, the line goes out directly. Otherwise it joins the pending bytes so the
  // file keeps sequence order. For example, a write failing after 10 of 50 bytes leaves 40
  // pending; the next 30-byte line makes 70 to send, and whatever goes out is erased from the
  // front.
  if (st.unwritten.empty()) {
    file_error = write_from(st.file.get(), line, &done);
    if (file_error != 0) st.unwritten.assign(line, done);
  } else {
    st.unwritten.append(line);
    file_error = write_from(st.file.get(), st.unwritten, &done);
    st.unwritten.erase(0, done);
  }

  int stdout_error = 0;
  {
    // The lock keeps this line from interleaving with other writers of standard output. Only the
    // current line is written here, even when the file failed.
    std::lock_guard out_guard(stdout_lock());
    size_t out_done = 0;
    stdout_error = write_from(STDOUT_FILENO, line, &out_done);
    if (stdout_error == EBADF) stdout_error = 0;
  }
  // Both writes are always attempted; a file error is reported ahead of a standard output error.
  if (file_error != 0) return fail(os_error(file_error));
  if (stdout_error != 0) return fail(os_error(stdout_error));
  return {};
}

}  // namespace retort
