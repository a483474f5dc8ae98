// Error values shared by every subsystem.
//
// `Error` is a message with the chain of context messages wrapped around it,
// outermost first. Format it with "{}" for the outermost message alone, or with
// "{:#}" for the whole chain joined by ": ". `Result<T, E>` carries either a value
// or an error; library code returns it and only `main` decides to end the process.
//
// Errors of the operating system become `Error`s in one place, `os_error`, and
// context is added in one way: `fail(std::move(result), "what was being done")`
// returns a failed result's error with one more message around it.
#pragma once

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace retort {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  Error(std::string message, int os_code) : Error(std::move(message)) { os_code_ = os_code; }

  // Wraps this error in one more context message, which becomes the outermost.
  Error context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }
  Error context(std::string message) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(message));
  }

  const std::string& message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  std::string chain_text() const;  // the "{:#}" form
  const std::vector<std::string>& chain() const { return chain_; }
  // The errno this error came from (see `os_error`), else 0.
  int os_code() const { return os_code_; }

 private:
  std::vector<std::string> chain_;  // outermost first
  int os_code_ = 0;
};

// The text of an operating-system error: "{message} (os error {number})".
std::string os_error_text(int err);

// The same error as its symbolic name and description: "EPERM: Operation not
// permitted", the form of the privilege-drop messages.
std::string os_error_name_text(int err);

// An error holding `os_error_text(err)`, wrapped in `what` when it is not empty.
Error os_error(int err, std::string_view what = {});
inline Error last_os_error(std::string_view what = {}) { return os_error(errno, what); }
// An error code of the standard library or Asio: `os_error` for a system error,
// "early eof" for the end of a stream that was to hold more, else the code's own
// message. The one conversion of error codes: messages stay alike everywhere.
Error os_error(const std::error_code& ec, std::string_view what = {});

template <typename E>
struct Unexpected {
  E error;
};
template <typename E>
Unexpected<std::decay_t<E>> fail(E&& e) {
  return {std::forward<E>(e)};
}
inline Unexpected<Error> fail(std::string message) { return {Error(std::move(message))}; }
inline Unexpected<Error> fail(const char* message) { return {Error(message)}; }

// A value or an error. `Result<void, E>` holds no value.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // An empty error; exists because Asio's co_spawn default-constructs results.
  Result() : v_(std::in_place_index<1>) {}
  template <typename U>
    requires std::is_constructible_v<E, U&&>
  Result(Unexpected<U> u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <typename U>
    requires std::is_constructible_v<E, U&&>
  Result(Unexpected<U> u) : error_(E(std::move(u.error))), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_{};
  bool ok_ = true;
};

// The error of the failed `failed` with `context` as its outermost message, for
// any function returning a `Result`: `if (!r) return fail(std::move(r), "read blob");`
template <typename T>
Unexpected<Error> fail(Result<T>&& failed, std::string context) {
  return {std::move(failed).error().context(std::move(context))};
}

}  // namespace retort

template <>
struct fmt::formatter<retort::Error> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <typename FormatContext>
  auto format(const retort::Error& e, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.chain_text() : e.message());
  }
};

namespace retort {

// Formats any type with a `to_string()` member through "{}"; the error enums of
// the session layer use it: `template <> struct fmt::formatter<X> : retort::DisplayFormatter<X> {};`
template <typename T>
struct DisplayFormatter : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const T& value, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(value.to_string(), ctx);
  }
};

}  // namespace retort
