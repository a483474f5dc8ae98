// The transcript writer of one run: every event of the run becomes one JSON
// line, appended to `transcript.ndjson` and copied to standard output.
//
// A line is the envelope "schema_version", "run_id", "seq", "ts", "type" in
// that order, followed on the same level by the payload's members in ascending
// key order (a payload member that repeats an envelope key is written too).
// With a redactor, every string of the event (keys and values, the envelope's
// included) is redacted before it is escaped, so a secret is found however the
// writer escapes it, and JSON syntax is never touched; a payload number whose
// text is a secret value is written as the marker string.
//
// `emit_event` may be called from several threads or tasks of one run: events
// are written one at a time, with sequence numbers in the order of the lines.
// The copy on standard output is written by a thread of the encoder's own,
// which takes `stdout_lock()` for each write. An encoder must not be moved or
// dropped while another task may still emit through it; dropping it waits for
// standard output to take what is queued, as long as its reader takes any of
// it within 30 seconds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_out.hpp"
#include "core/agent_event.hpp"
#include "core/redactor.hpp"

namespace retort {

struct TranscriptEvent {
  uint32_t schema_version = 1;
  std::string run_id;
  uint64_t seq = 0;
  std::string ts;  // time text of when the event was made
  std::string type;
  Json payload;    // an object, or null for none
};

// An event stamped with the current time.
TranscriptEvent new_transcript_event(std::string run_id, uint64_t seq, std::string type, Json payload);

// The event's compact JSON line, without the newline, with every string
// redacted when a redactor is given. Fails when the payload is neither an
// object nor null.
Result<std::string> serialize_transcript_event(const TranscriptEvent& event,
                                               const Redactor* redactor = nullptr);

class Encoder {
 public:
  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  ~Encoder();

  const std::string& run_id() const;
  // The redactor every line goes through, if any.
  std::shared_ptr<const Redactor> redactor() const;
  // Whether a "run_ended" event has been written (or its write tried): whoever
  // ends a run that failed ends its transcript only when no one else has.
  bool ended() const;

  struct State;  // defined and used only by the encoder's own source

 private:
  explicit Encoder(std::unique_ptr<State> state);
  friend Result<Encoder> open_transcript(std::string run_id, const std::filesystem::path& path,
                                         std::optional<Redactor> redactor);
  friend Result<void> emit_event(Encoder& encoder, std::string_view type, const Json& payload);
  friend Result<void> emit_events(Encoder& encoder, const std::vector<AgentEvent>& events);

  std::unique_ptr<State> state_;
};

// Creates the transcript file `path` (`kPrivateFileMode`), a new regular file
// reached through no link; a name that exists already, whatever it is, fails
// ("... exists already ..."). The error names the file.
Result<Encoder> open_transcript(std::string run_id, const std::filesystem::path& path,
                                std::optional<Redactor> redactor);

// Writes one event: the line goes to the transcript file first, then to the
// queue of standard output's copy, so no reader of standard output (gone, or
// there and not reading) can cost the durable record an event or hold the run.
// The copy's queue is bounded (8 MiB): past it the copy ends at a line's end,
// once said on standard error. The sequence number is used up whatever
// happens. Returns the first write error, naming the file; a failed write
// leaves the file cut back to its last whole line, and whole lines that failed
// are written before the next line. A standard output that is not open at all
// counts as accepting every write. A payload that is neither an object nor null
// is a programming error (throws `std::logic_error`).
Result<void> emit_event(Encoder& encoder, std::string_view type, const Json& payload);

// Writes `events` in order as `emit_event` would, with one write to the file and
// one hand-over to standard output's copy for all of them.
Result<void> emit_events(Encoder& encoder, const std::vector<AgentEvent>& events);

}  // namespace retort
