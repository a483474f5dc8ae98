// The one time format of every stored or emitted time: UTC
// "YYYY-MM-DDTHH:MM:SS.mmmZ", milliseconds truncated, never rounded.
#pragma once

#include <chrono>
#include <string>

namespace retort {

// The length of every formatted time.
inline constexpr size_t kTimeTextSize = 24;

// Writes the text of `t` to `out[0, kTimeTextSize)`, for callers that keep it off the heap.
void format_time_to(char* out, std::chrono::system_clock::time_point t);

std::string format_time(std::chrono::system_clock::time_point t);

// The wall-clock time now. A clock set before 1970 cannot be written in the
// records' form and is a fault of the machine: it throws std::logic_error,
// which ends the program as an internal error.
std::chrono::system_clock::time_point checked_now();
inline std::string now_text() { return format_time(checked_now()); }

}  // namespace retort
