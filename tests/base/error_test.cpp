#include "base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace retort {
namespace {

TEST(Error, FormatsOutermostOrWholeChain) {
  Error e = Error("connection refused").context("fetch blob").context("pull manifest");
  EXPECT_EQ(fmt::format("{}", e), "pull manifest");
  EXPECT_EQ(fmt::format("{:#}", e), "pull manifest: fetch blob: connection refused");
  EXPECT_EQ(fmt::format("{:#}", Error("alone")), "alone");
}

TEST(Error, OsErrorText) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(fmt::format("{:#}", os_error(EACCES, "open x")), "open x: Permission denied (os error 13)");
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
  EXPECT_EQ(wrapped.error().os_code(), 0);
  Result<void> from_os = fail(Result<int>(fail(os_error(ENOENT, "open x"))), "read y");
  EXPECT_EQ(fmt::format("{:#}", from_os.error()), "read y: open x: No such file or directory (os error 2)");
  EXPECT_EQ(from_os.error().os_code(), ENOENT);
  EXPECT_EQ(fmt::format("{:#}", os_error(std::make_error_code(std::errc::permission_denied), "bind")),
            "bind: Permission denied (os error 13)");
  EXPECT_EQ(os_error_name_text(EPERM), "EPERM: Operation not permitted");
  Result<void> v;
  EXPECT_TRUE(v.ok());
}

}  // namespace
}  // namespace retort
