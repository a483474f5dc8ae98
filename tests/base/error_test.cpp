/*
 * Checks how Error and Result turn failures into text. "{}" prints only the outermost message,
 * while "{:#}" prints the whole context chain joined by ": ". Error numbers and error codes from
 * the standard library or Asio become text with an "(os error N)" suffix when they carry an OS
 * number. fail() wraps an earlier failure under new context, and os_code() still reports the
 * innermost OS code.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>

#include <cerrno>
#include <string>
#include <system_error>

namespace retort {
namespace {

TEST(Error, FormatsOutermostOrWholeChain) {
  // Each context() call becomes the new outermost layer, so "pull manifest", added last, is what
  // "{}" shows.
  Error e = Error("connection refused").context("fetch blob").context("pull manifest");
  EXPECT_EQ(fmt::format("{}", e), "pull manifest");
  EXPECT_EQ(fmt::format("{:#}", e), "pull manifest: fetch blob: connection refused");
  EXPECT_EQ(fmt::format("{:#}", Error("alone")), "alone");
}

TEST(Error, OsErrorText) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(fmt::format("{:#}", os_error(EACCES, "open x")), "open x: Permission denied (os error 13)");
}

// Every error code, the standard library's or Asio's, becomes an error the same way.
TEST(Error, ErrorCodesConvertAlike) {
  struct Case {
    std::error_code ec;
    std::string want;
  };
  const Case cases[] = {
      {std::error_code(ECONNREFUSED, std::system_category()), "Connection refused (os error 111)"},
      {std::make_error_code(std::errc::permission_denied), "Permission denied (os error 13)"},
      {asio::error::make_error_code(asio::error::connection_reset), "Connection reset by peer (os error 104)"},
      {asio::error::make_error_code(asio::error::eof), "early eof"},
      {asio::error::make_error_code(asio::error::host_not_found), "Host not found (authoritative)"},
  };
  // The streamed message names the failing case; Asio's eof and host_not_found are not OS errors,
  // so their text has no "(os error N)" suffix.
  for (const auto& c : cases) EXPECT_EQ(os_error(c.ec).chain_text(), c.want) << c.ec.message();
}

TEST(Result, CarriesValueOrError) {
  Result<int> good = 3;
  Result<int> bad = fail("nope");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  Result<std::string> wrapped = fail(std::move(bad), "outer");
  EXPECT_EQ(fmt::format("{:#}", wrapped.error()), "outer: nope");
  // A failure made from a plain message has os_code 0; the next case shows that an OS code
  // survives two layers of context.
  EXPECT_EQ(wrapped.error().os_code(), 0);
  Result<void> from_os = fail(Result<int>(fail(os_error(ENOENT, "open x"))), "read y");
  EXPECT_EQ(fmt::format("{:#}", from_os.error()), "read y: open x: No such file or directory (os error 2)");
  EXPECT_EQ(from_os.error().os_code(), ENOENT);
  EXPECT_EQ(fmt::format("{:#}", os_error(std::make_error_code(std::errc::permission_denied), "bind")),
            "bind: Permission denied (os error 13)");
  EXPECT_EQ(os_error_name_text(EPERM), "EPERM: Operation not permitted");
  // A default-constructed Result<void> counts as success.
  Result<void> v;
  EXPECT_TRUE(v.ok());
}

}  // namespace
}  // namespace retort
