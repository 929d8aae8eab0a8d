// The test brain itself, driven by curl: what the helper's tests rely on.
#include "test_brain.h"

#include <gtest/gtest.h>

namespace trainhelper::testing {
namespace {

// The output is the reply body, a line feed, then HTTP version and status: body "first" with 201
// over HTTP/2 ends in "2 201". extra can choose the HTTP version. curl gets only PATH, so the
// caller's proxy variables don't reach it.
ProcessResult curlPost(const TestBrain& brain, const std::vector<std::string>& extra,
                       const std::string& path, const std::string& body) {
  std::vector<std::string> args{"-sS",
                                "--cacert",
                                brain.caFile(),
                                "-H",
                                "Content-Type: application/json",
                                "--data-binary",
                                body,
                                "-w",
                                "\n%{http_version} %{http_code}"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(brain.base() + path);
  return runProcess("curl", args, {{"PATH", "/usr/bin:/bin"}});
}

TEST(TestBrain, RecordsHttp2RequestsAndAnswersAsScripted) {
  TestBrain brain;
  // Two replies serve three posts: the third shows that the last reply repeats and that changing
  // the HTTP version doesn't restart the list.
  brain.replies(
      {{{"status", 201}, {"text", "first"}}, {{"hex", "efbbbf7b7d"}, {"headers", {{"x-a", "b"}}}}});
  ProcessResult one = curlPost(brain, {"--http2"}, "/api/veskpod/train/round", R"({"a":1})");
  ProcessResult two = curlPost(brain, {"--http1.1"}, "/p", "x");
  ProcessResult three = curlPost(brain, {"--http2"}, "/p", "y");
  EXPECT_EQ(one.out, "first\n2 201");
  // The hex reply is a byte order mark and "{}", and the mark must arrive still in front.
  EXPECT_EQ(two.out, "\xef\xbb\xbf{}\n1.1 200");
  EXPECT_EQ(three.out, "\xef\xbb\xbf{}\n2 200");
  auto seen = brain.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].httpVersion, "2.0");
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/veskpod/train/round");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(seen[1].httpVersion, "1.1");
  EXPECT_EQ(seen[1].body, "x");
}

TEST(TestBrain, SignsForTheRequestsNonceAndPurpose) {
  TestBrain brain;
  json answer = {{"answer", {{"do", "take"}}}, {"signature", "ignored"}};
  // A fixed "at" gives both signings the same time, so their texts can be compared whole.
  brain.reply({{"json", answer}, {"sign", {{"at", 5}}}});
  ProcessResult r = curlPost(brain, {}, "/api/veskpod/deploy/plan", R"({"nonce":"n1"})");
  ASSERT_EQ(r.code, 0) << r.err;
  // Cuts at the last line feed, the one that begins curl's -w text, so line feeds inside the body
  // would stay.
  std::string body = r.out.substr(0, r.out.rfind('\n'));
  EXPECT_EQ(body, signReply(answer, "deploy/plan", "n1", {{"at", 5}}));
  EXPECT_EQ(json::parse(body).at("signed").at("v"), 1);
}

TEST(TestBrain, TestKeyIdentifierIsSixteenHexDigits) {
  EXPECT_EQ(testKeyID().size(), 16u);
  EXPECT_EQ(testKeyID().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(testKeyPEM().rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
}

}  // namespace
}  // namespace trainhelper::testing
