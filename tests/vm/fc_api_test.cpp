/*
 * Tests fc_api_put against a one-shot UNIX socket peer that records the request and replies with
 * canned bytes. The tests check the exact request text, how each answer's status, headers and body
 * become "ok" or an error chain, connect failures, and parse_content_length on single header
 * lines.
 */
#include "vm/fc_api.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "test_paths.hpp"
#include "test_runtime.hpp"

namespace retort {
namespace {

using testing::TempDir;

// Answers one connection on a UNIX socket with canned bytes, after reading the
// request's head and as many body bytes as it announced; returns the request.
class CannedPeer {
 public:
  // Binding and listening happen in the constructor, so the socket exists before put connects.
  // Only accept and the exchange run on the async thread.
  CannedPeer(const std::filesystem::path& path, std::string answer) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The last byte of the zeroed sun_path stays a terminator, so a longer path is cut short
    // rather than running past the array.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    request_ = std::async(std::launch::async, [this, answer = std::move(answer)] {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      std::string request;
      char buf[4096];
      size_t want = std::string::npos;
      // Reads until the client closes or the announced body is in. want stays npos until the blank
      // line appears, then becomes the head length plus Content-Length. For example, a 100-byte
      // head with "Content-Length: 7" gives 107.
      while (want == std::string::npos || request.size() < want) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
        size_t end = request.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
          // Matches only the exact-case header that fc_api_put sends; 16 is the length of
          // "Content-Length: ".
          size_t cl = request.find("Content-Length: ");
          want = end + 4 + std::stoul(request.substr(cl + 16));
        }
      }
      (void)!::write(conn, answer.data(), answer.size());
      ::close(conn);
      return request;
    });
  }
  ~CannedPeer() { ::close(fd_); }
  // Blocks until the exchange thread returns the request; a future's get can be called only once
  // per peer.
  std::string request() { return request_.get(); }

 private:
  int fd_ = -1;
  std::future<std::string> request_;
};

std::string put(const std::filesystem::path& sock, const std::string& path, const std::string& body) {
  // Runs the coroutine to completion on the shared runtime and reduces the result to "ok" or the
  // error's chain text, so outcomes compare as plain strings.
  auto r = testing::test_runtime().block_on(fc_api_put(sock, path, body));
  return r ? "ok" : r.error().chain_text();
}

TEST(FcApiPut, SendsTheRequestWithItsFixedHeaders) {
  TempDir dir;
  CannedPeer peer(dir / "api.sock", "HTTP/1.1 204 No Content\r\n\r\n");
  // The body {"a":1} is 7 bytes, which matches the Content-Length in the expected request.
  EXPECT_EQ(put(dir / "api.sock", "/machine-config", R"({"a":1})"), "ok");
  EXPECT_EQ(peer.request(),
            "PUT /machine-config HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            "Content-Length: 7\r\nAccept: application/json\r\n\r\n{\"a\":1}");
}

TEST(FcApiPut, AnswersAndTheirOutcomes) {
  const std::string ctx = "read Firecracker response headers for PUT /boot-source: ";
  const std::string body35 = R"({"fault_message":"bad kernel path"})";
  ASSERT_EQ(body35.size(), 35u);
  // A head of exactly 8192 bytes: the status line, one padding header, the empty line.
  std::string status = "HTTP/1.1 204 No Content\r\n";
  // The head is 25 status bytes, 7 for "X-Pad: ", 8156 padding bytes and 4 for the two line ends,
  // 8192 in all. That sits exactly at the limit and passes, while the 8193-byte case fails.
  std::string pad_head = status + "X-Pad: " + std::string(8192 - status.size() - 7 - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(pad_head.size(), 8192u);
  const std::string bare_400 = "HTTP/1.1 400 Bad Request\r\nServer: Firecracker API\r\n\r\n";
  struct Case {
    std::string answer;
    std::string outcome;
  } cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", "ok"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", "ok"},
      {"HTTP/1.1 302 Found\r\n\r\n", "ok"},
      {"HTTP/1.1 399 Odd\r\n\r\n", "ok"},
      {"HTTP/1.1 400 Bad Request\r\nContent-Length: 35\r\n\r\n" + body35,
       "Firecracker PUT /boot-source returned HTTP 400: " + body35},
      {bare_400, "Firecracker PUT /boot-source returned HTTP 400: " + bare_400},
      {"HTTP/1.1 400 Bad Request\r\nCONTENT-LENGTH: +12\r\n\r\nhello world!",
       "Firecracker PUT /boot-source returned HTTP 400: hello world!"},
      // Unparsable lengths are passed over; the first one that reads wins.
      {"HTTP/1.1 500 Oops\r\nContent-Length:\r\nContent-Length: ab\r\ncontent-length: 3\r\nContent-Length: 9\r\n\r\nabc",
       "Firecracker PUT /boot-source returned HTTP 500: abc"},
      {"HTTP/1.1 404 Nope\r\ncontent-length: 4\r\n\r\n\xff" "abc",
       "Firecracker PUT /boot-source returned HTTP 404: \xEF\xBF\xBD" "abc"},
      {pad_head, "ok"},
      {std::string(8193, 'h'), ctx + "HTTP headers exceeded 8 KiB"},
      {"HTTP/1.1\r\n\r\n", ctx + "no status code in: HTTP/1.1"},
      {"\r\n\r\n", ctx + "no status code in: "},
      {"HTTP/1.1 99999 Big\r\n\r\n", ctx + "parse HTTP status code: number too large to fit in target type"},
      {"HTTP/1.1 2x4 Odd\r\n\r\n", ctx + "parse HTTP status code: invalid digit found in string"},
      {"HTTP/1.1 +204 Plus\r\n\r\n", "ok"},
      {"HTTP/1.1 204 No Content\r\n", ctx + "reading response byte: early eof"},
      {"", ctx + "reading response byte: early eof"},
      {"HTTP/1.1 400 Bad\r\nContent-Length: 10\r\n\r\nshort", "early eof"},
  };
  // Each case gets a fresh directory and peer, since a peer answers only one connection. request()
  // then waits for the peer's thread before the directory is removed.
  for (const auto& c : cases) {
    TempDir dir;
    CannedPeer peer(dir / "api.sock", c.answer);
    EXPECT_EQ(put(dir / "api.sock", "/boot-source", "{}"), c.outcome) << c.answer.substr(0, 80);
    peer.request();
  }
}

TEST(FcApiPut, MissingSocketFailsToConnect) {
  TempDir dir;
  EXPECT_EQ(put(dir / "api.sock", "/actions", "{}"),
            "connect to Firecracker API socket " + (dir / "api.sock").string() +
                ": No such file or directory (os error 2)");
}

TEST(ParseContentLength, Lines) {
  struct Case {
    std::string line;
    std::optional<size_t> length;
  } cases[] = {
      {"Content-Length: 35", 35},
      {"CONTENT-LENGTH: +12", 12},
      {"content-length:7", 7},
      {"Content-Length: \t 8 \xC2\xA0", 8},  // Unicode white space trimmed too
      {"Content-Length: 0", 0},
      {"Content-Length:", std::nullopt},
      {"Content-Length: ", std::nullopt},
      {"Content-Length: abc", std::nullopt},
      {"Content-Length: +", std::nullopt},
      {"Content-Length: -", std::nullopt},
      {"Content-Length: -5", std::nullopt},
      {"Content-Length: 1 2", std::nullopt},
      {"Content-Length: 99999999999999999999999", std::nullopt},
      {"Content-Type: application/json", std::nullopt},
      {"X-Content-Length: 5", std::nullopt},
  };
  // Each failure prints its line, so a mismatch names the header that caused it.
  for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.line), c.length) << c.line;
}

}  // namespace
}  // namespace retort
