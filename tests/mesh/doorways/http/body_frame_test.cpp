// Where bodies end, whatever pieces their bytes come in.
#include "mesh/doorways/http/body_frame.h"

#include <gtest/gtest.h>

#include <string>

namespace mesh::http {
namespace {

struct frameCase {
  const char* what;
  bodyFrame frame;
  std::string bytes;  // the body, then what follows it
  std::size_t bodySize;
};

// Feeds `bytes` in pieces of `piece` bytes; gives how many the body took,
// or npos when the frame failed.
std::size_t bodyOf(bodyFrame f, const std::string& bytes, std::size_t piece) {
  std::size_t took = 0;
  for (std::size_t at = 0; at < bytes.size() && !f.done(); at += piece) {
    auto k = f.feed(std::string_view(bytes).substr(at, piece));
    if (!k) return std::string::npos;
    took += *k;
    if (*k < std::min(piece, bytes.size() - at)) break;
  }
  return f.done() || f.endsWithClose() ? took : std::string::npos;
}

TEST(BodyFrame, EndsWhereItsFramingSaysInEveryPieceSize) {
  const std::string chunked = "5\r\nhello\r\n1a;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n";
  const std::string trailer = "3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n";
  const frameCase cases[] = {
      {"no body", bodyFrame::none(), "GET / HTTP/1.1\r\n", 0},
      {"a length", bodyFrame::length(5), "helloGET", 5},
      {"length zero", bodyFrame::length(0), "GET", 0},
      {"chunked with an extension", bodyFrame::chunked(), chunked + "NEXT", chunked.size()},
      {"chunked with a trailer", bodyFrame::chunked(), trailer + "NEXT", trailer.size()},
      {"upper-case hex", bodyFrame::chunked(), "A\r\n0123456789\r\n0\r\n\r\n", 20},
      {"until the end", bodyFrame::untilClose(), "all of it", 9},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, c.bytes.size()}) {
      if (piece == 0) continue;
      EXPECT_EQ(bodyOf(c.frame, c.bytes, piece), c.bodySize) << c.what << ", pieces of " << piece;
    }
  }
}

TEST(BodyFrame, MalformedChunkingFails) {
  const char* cases[] = {
      "x\r\n",                  // no hex digit
      "5\r\nhelloXY",           // no CRLF after the data
      "5\nhello\r\n",           // bare LF after the size
      "fffffffffffffffff\r\n",  // past 64 bits
      "5 junk\r\n",             // neither extension nor end
  };
  for (const char* bytes : cases) {
    auto f = bodyFrame::chunked();
    EXPECT_FALSE(f.feed(bytes)) << bytes;
  }
  auto longLine = bodyFrame::chunked();
  EXPECT_FALSE(longLine.feed("1;" + std::string(5000, 'a'))) << "a size line past its bound";
}

}  // namespace
}  // namespace mesh::http
