#include "base/time_text.hpp"

#include <cstring>
#include <stdexcept>

namespace retort {
namespace {

// Writes `value` as exactly `width` decimal digits ending just before `end`.
void put_digits(char* end, unsigned value, int width) {
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

// Written out by hand: every transcript event takes one, and a formatting
// library call costs more than the rest of the envelope.
void format_time_to(char* p, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss hms{ms - day};
  static constexpr char kTemplate[] = "0000-00-00T00:00:00.000Z";
  static_assert(sizeof kTemplate - 1 == kTimeTextSize);
  std::memcpy(p, kTemplate, kTimeTextSize);
  put_digits(p + 4, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
  put_digits(p + 7, static_cast<unsigned>(ymd.month()), 2);
  put_digits(p + 10, static_cast<unsigned>(ymd.day()), 2);
  put_digits(p + 13, static_cast<unsigned>(hms.hours().count()), 2);
  put_digits(p + 16, static_cast<unsigned>(hms.minutes().count()), 2);
  put_digits(p + 19, static_cast<unsigned>(hms.seconds().count()), 2);
  put_digits(p + 23, static_cast<unsigned>(hms.subseconds().count()), 3);
}

std::string format_time(std::chrono::system_clock::time_point t) {
  std::string out(kTimeTextSize, '0');
  format_time_to(out.data(), t);
  return out;
}

std::chrono::system_clock::time_point checked_now() {
  auto now = std::chrono::system_clock::now();
  if (now.time_since_epoch().count() < 0) throw std::logic_error("clock before epoch");
  return now;
}

}  // namespace retort
