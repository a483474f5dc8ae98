// The one time format of every stored or emitted time: UTC
// "YYYY-MM-DDTHH:MM:SS.mmmZ", milliseconds truncated, never rounded.
#pragma once

#include <chrono>
#include <string>

namespace retort {

std::string format_time(std::chrono::system_clock::time_point t);
inline std::string now_text() { return format_time(std::chrono::system_clock::now()); }

}  // namespace retort
