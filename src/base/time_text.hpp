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
inline std::string now_text() { return format_time(std::chrono::system_clock::now()); }

}  // namespace retort
