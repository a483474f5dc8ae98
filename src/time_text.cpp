/*
 * Formats a time as UTC text, floored to milliseconds and split into its calendar day and the time
 * within that day.
 */
#include "time_text.hpp"

#include <fmt/format.h>

namespace retort {

std::string format_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  // Flooring keeps this remainder within one day even before 1970, so the hours stay 00 to 23.
  hh_mm_ss hms{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

}  // namespace retort
