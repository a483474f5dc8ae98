#include "core/encoder.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/std_streams.hpp"
#include "base/time_text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "core/run_dir.hpp"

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

namespace {

// How much of the run's events may wait for a reader of standard output. A
// reader that takes nothing for this long (a paused pager, a full pipe nobody
// drains) loses the copy from there on; the file is never held up by it.
constexpr size_t kStdoutBacklog = size_t{8} << 20;
// How long the end of a run waits for standard output to take any of what is
// queued: a reader that is slow, or paused a while, still gets everything; one
// that takes nothing for this long does not hold the program's end.
constexpr auto kStdoutDrainBound = std::chrono::seconds(30);
// How often a writer waiting on a full standard output looks whether it is still wanted.
constexpr int kStdoutPollMillis = 100;

// The copy of the events on standard output, written by a thread of its own
// from a bounded queue, so that a reader that stops reading can never hold the
// run, its wall clock or its stop. Where the system allows it the copy writes
// through a description of its own in non-blocking mode (reopened through
// /proc for a pipe, FIFO or terminal; send with MSG_DONTWAIT for a socket), so
// its thread never sits in a write either; other holders of standard output
// keep their blocking mode.
class StdoutCopy {
 public:
  // nullptr when standard output is not open at all: a sink that takes everything.
  static std::unique_ptr<StdoutCopy> open(std::string transcript) {
    struct stat st;
    if (::fstat(STDOUT_FILENO, &st) != 0) return nullptr;
    auto shared = std::make_shared<Shared>();
    shared->transcript = std::move(transcript);
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
      shared->fd.reset(::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    } else if (S_ISSOCK(st.st_mode)) {
      shared->socket = true;
    }
    if (!shared->fd) shared->fd.reset(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!shared->fd) return nullptr;
    return std::unique_ptr<StdoutCopy>(new StdoutCopy(std::move(shared)));
  }

  // Queues bytes of the stream of lines.
  void push(std::string_view bytes) {
    if (bytes.empty()) return;
    const bool ends_line = bytes.back() == '\n';
    std::lock_guard guard(shared_->mutex);
    Shared& s = *shared_;
    if (s.stopped) return;
    if (s.queue.size() + bytes.size() > kStdoutBacklog && !s.over_bound) {
      s.over_bound = true;
      print_stderr_line(fmt::format(
          "[encoder] standard output is not being read: its copy of the run's events stops here; the transcript "
          "file {} keeps every event",
          s.transcript));
    }
    if (s.over_bound) {
      // The copy ends at a line's end: the part of a line the writer has not
      // taken is dropped; a line already begun on standard output is finished.
      if (s.mid_line && s.line_start == std::string::npos) {
        const size_t end = bytes.find('\n');
        s.queue.append(bytes.substr(0, end == std::string_view::npos ? bytes.size() : end + 1));
        s.mid_line = end == std::string_view::npos;
      } else if (s.mid_line) {
        s.queue.resize(s.line_start);
        s.mid_line = false;
      }
      s.stopped = !s.mid_line;
      s.wake.notify_all();
      return;
    }
    const size_t last_end = bytes.rfind('\n');
    if (last_end != std::string_view::npos) {
      s.line_start = ends_line ? std::string::npos : s.queue.size() + last_end + 1;
    } else if (!s.mid_line) {
      s.line_start = s.queue.size();
    }
    s.queue.append(bytes);
    s.mid_line = !ends_line;
    s.wake.notify_all();
  }

  // Waits for the queue to reach standard output while the reader takes any of
  // it, then leaves the writer to end on its own.
  ~StdoutCopy() {
    std::unique_lock guard(shared_->mutex);
    shared_->closing = true;
    shared_->wake.notify_all();
    for (uint64_t seen = shared_->written;; seen = shared_->written) {
      const auto bound = std::chrono::steady_clock::now() + kStdoutDrainBound;
      if (!shared_->wake.wait_until(guard, bound, [&] { return shared_->finished || shared_->written != seen; })) break;
      if (shared_->finished) break;
    }
    shared_->abandoned = true;
    shared_->wake.notify_all();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::string transcript;
    UniqueFd fd;
    bool socket = false;
    std::string queue;                      // bytes not yet taken by the writer
    size_t line_start = std::string::npos;  // where in `queue` an unfinished line begins
    bool mid_line = false;                  // the last bytes queued do not end a line
    bool over_bound = false;
    bool stopped = false;    // nothing more is queued
    bool closing = false;    // the run's encoder has gone: write what is left, then end
    bool abandoned = false;  // stop writing at once
    bool finished = false;
    uint64_t written = 0;  // bytes standard output has taken, to see that it moves
  };

  explicit StdoutCopy(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
    std::thread([shared = shared_] { write_queued(*shared); }).detach();
  }

  // One write of at most `bytes`, or the errno; 0 bytes written means "not now".
  static Result<size_t, int> write_some(Shared& s, std::string_view bytes) {
    for (;;) {
      ssize_t n;
      {
        std::lock_guard out_guard(stdout_lock());
        n = s.socket ? ::send(s.fd.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                     : ::write(s.fd.get(), bytes.data(), bytes.size());
      }
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return size_t{0};
      if (errno == ENOTSOCK && s.socket) {
        s.socket = false;
        continue;
      }
      return fail(errno);
    }
  }

  static void write_queued(Shared& s) {
    std::string taken;
    std::unique_lock guard(s.mutex);
    for (;;) {
      s.wake.wait(guard, [&] { return !s.queue.empty() || s.closing || s.abandoned; });
      if (s.abandoned || (s.queue.empty() && s.closing)) break;
      taken.clear();
      taken.swap(s.queue);
      if (s.line_start != std::string::npos) s.line_start = std::string::npos;
      guard.unlock();
      std::string_view rest = taken;
      int failed = 0;
      bool given_up = false;
      while (!rest.empty() && !failed && !given_up) {
        auto n = write_some(s, rest);
        if (!n) {
          failed = n.error();
        } else if (*n > 0) {
          rest.remove_prefix(*n);
          std::lock_guard moved(s.mutex);
          s.written += *n;
          s.wake.notify_all();
        } else {
          pollfd p{s.fd.get(), POLLOUT, 0};
          (void)::poll(&p, 1, kStdoutPollMillis);
          std::lock_guard look(s.mutex);
          given_up = s.abandoned;
        }
      }
      guard.lock();
      if (failed) {
        s.stopped = true;
        s.queue.clear();
        // A standard output that is not open takes everything, as before the run.
        if (failed != EBADF) {
          print_stderr_line(fmt::format(
              "[encoder] standard output failed ({}); the run goes on, its events in the transcript file only",
              os_error_text(failed)));
        }
      }
      if (given_up) break;
    }
    s.finished = true;
    s.wake.notify_all();
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace

struct Encoder::State {
  // Lines a failed write left behind get one more chance when the run's
  // encoder goes; there is no one left to tell if that fails too.
  ~State() {
    if (!pending.empty() && file && write_all(file.get(), pending)) file_end += pending.size();
    if (file) (void)::ftruncate(file.get(), static_cast<off_t>(file_end));
    // The copy on standard output goes last: it waits a bounded time for its reader.
    copy.reset();
  }

  std::mutex mutex;
  std::string run_id;
  std::string path_text;  // the transcript's name, for messages
  UniqueFd file;
  std::unique_ptr<StdoutCopy> copy;
  std::shared_ptr<const Redactor> redactor;  // shared with whoever cuts what it redacts
  Envelope envelope;
  uint64_t next_seq = 0;
  // The file holds whole lines up to `file_end`, then `partial` bytes of a line
  // being written in parts. A failed write cuts it back to `file_end`: a reader
  // never finds a torn line.
  uint64_t file_end = 0;
  uint64_t partial = 0;
  bool line_lost = false;  // the line being written in parts will not reach the file
  std::string pending;     // whole lines that failed to reach the file, tried again first
  std::string line;        // reused for every event
  bool ended = false;      // a "run_ended" line was taken in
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
  // A new file only, never through a link and never anything but a regular
  // file: whatever someone else put at the name first (a FIFO that would hold
  // the open, a link to another file) fails the run before it starts. The one
  // descriptor made here is the only way the run writes its transcript.
  const std::string name = utf8_lossy(path.native());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                     kPrivateFileMode));
  if (!fd) {
    const int err = errno;
    if (err == EEXIST || err == ELOOP) {
      return fail(Error(fmt::format("{} exists already (a run's transcript is always a new file): {}", name,
                                    os_error_text(EEXIST)),
                        EEXIST));
    }
    return fail(Error(fmt::format("{}: {}", name, os_error_text(err)), err));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(Error(fmt::format("{}: {}", name, os_error_text(errno)), errno));
  if (!S_ISREG(st.st_mode)) return fail(Error(fmt::format("{} is not a regular file", name), EINVAL));
  auto state = std::make_unique<Encoder::State>();
  state->run_id = std::move(run_id);
  state->path_text = name;
  state->file = std::move(fd);
  state->copy = StdoutCopy::open(name);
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

// Lines that failed to reach the file wait for the next write up to this much;
// past it they are given up (the run has failed by then, its copy on standard
// output has them).
constexpr size_t kMaxPending = size_t{4} << 20;

// Writes bytes of the stream of lines to the transcript file: whole lines, or
// parts of one long line written as it is built.
Result<void> write_to_file(Encoder::State& st, std::string_view bytes) {
  if (st.line_lost) {
    // The rest of a lost line is skipped; the lines after it are whole.
    size_t end = bytes.find('\n');
    if (end == std::string_view::npos) return {};
    bytes.remove_prefix(end + 1);
    st.line_lost = false;
    if (bytes.empty()) return {};
  }
  const size_t pending_size = st.pending.size();
  std::string_view data = bytes;
  if (pending_size > 0) {
    st.pending.append(bytes);
    data = st.pending;
  }
  const size_t last_end = bytes.rfind('\n');
  Result<void> written = write_all(st.file.get(), data);
  if (written) {
    st.pending.clear();
    st.file_end += pending_size;
    if (last_end == std::string_view::npos) {
      st.partial += bytes.size();
    } else {
      st.file_end += st.partial + last_end + 1;
      st.partial = bytes.size() - last_end - 1;
    }
    return {};
  }
  // Cut back to the last whole line, whatever part of `data` got there. Whole
  // lines are kept for the next write; a line whose start is no longer held
  // anywhere (it went out in parts) is lost to the file.
  (void)::ftruncate(st.file.get(), static_cast<off_t>(st.file_end));
  st.pending.resize(pending_size);
  const size_t first_end = bytes.find('\n');
  if (st.partial > 0 && first_end == std::string_view::npos) {
    st.line_lost = true;
  } else {
    const size_t begin = st.partial > 0 ? first_end + 1 : 0;
    const size_t end = last_end == std::string_view::npos ? 0 : std::max(begin, last_end + 1);
    if (end > begin) st.pending.append(bytes.substr(begin, end - begin));
    st.line_lost = std::max(begin, end) < bytes.size();
  }
  st.partial = 0;
  if (st.pending.size() > kMaxPending) st.pending.clear();
  return fail(std::move(written).error().context(fmt::format("write the transcript {}", st.path_text)));
}

// Writes bytes of the stream of lines to the transcript file first, the durable
// record, then queues them for standard output, a copy for whoever reads it.
Result<void> write_lines(Encoder::State& st, std::string_view bytes) {
  Result<void> to_file = write_to_file(st, bytes);
  if (st.copy) st.copy->push(bytes);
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
