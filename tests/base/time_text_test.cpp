/*
 * Checks that format_time writes UTC text with exactly three fractional digits, cutting
 * sub-millisecond parts off rather than rounding them.
 */
#include "base/time_text.hpp"

#include <gtest/gtest.h>

namespace retort {
namespace {

TEST(TimeText, TruncatesToMilliseconds) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point t;
    const char* text;
  } cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      {system_clock::time_point{microseconds(1'700'000'000'123'999)}, "2023-11-14T22:13:20.123Z"},
      {sys_days{year{2024} / 2 / 29} + hours(23) + minutes(59) + seconds(59) + microseconds(999'999),
       "2024-02-29T23:59:59.999Z"},
  };
  // The leap-day case sits 999'999 microseconds past 23:59:59: rounding would carry it into March,
  // while truncation keeps .999.
  for (const auto& c : cases) EXPECT_EQ(format_time(c.t), c.text);
}

}  // namespace
}  // namespace retort
