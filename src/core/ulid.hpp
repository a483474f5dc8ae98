// Run and session ids: ULIDs, 26 characters of Crockford base 32 holding a
// 48-bit millisecond timestamp followed by 80 random bits.
//
// Safe to call from any thread.
#pragma once

#include <string>

namespace retort {

// A new id. Ids from different milliseconds sort in creation order; within one
// millisecond their order is random. A clock before 1970 is an internal
// invariant failure (it throws).
std::string new_ulid();

}  // namespace retort
