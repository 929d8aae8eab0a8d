// The brain request end to end: the helper's ask() in a child process (the
// ask driver, built with the test key) against the test brain.
#include "ask_support.h"

namespace trainhelper::testing {
namespace {

const json kAnswer = {{"answer", {{"do", "take"}, {"ids", {"a1", "b2"}}}}};

// JSON.stringify of the request that the helper should have sent, in node.
std::string nodeRequestText(const std::string& tokenJson, const std::string& step,
                            const std::string& stateJson, const std::string& nonce) {
  // Token and state go into the script as raw JSON text, so node parses them itself and an empty
  // state becomes null. The member order here is the order expected on the wire, since
  // JSON.stringify keeps insertion order for such names.
  std::string script =
      "const o = {token: " + tokenJson + ", protocol: 1, step: " + json(step).dump() +
      ", state: " + (stateJson.empty() ? "null" : stateJson) + ", nonce: " + json(nonce).dump() +
      "}; process.stdout.write(JSON.stringify(o));";
  ProcessResult r = runProcess("node", {"-e", script}, {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out;
}

struct formCase {
  const char* name;
  const char* step;
  const char* path;
  const char* state;  // JSON text, "" for none
  const char* token;  // JSON text
};

class AskForms : public ::testing::TestWithParam<formCase> {};

TEST_P(AskForms, PostsJsonStringifyOfTheRequestOverHttp2) {
  const formCase& c = GetParam();
  TestBrain brain;
  brain.reply({{"json", kAnswer}, {"sign", json::object()}});
  // The "other" member must stay out of the request: the body compared below holds only token,
  // protocol, step, state and nonce.
  HelperWorld world(brain, {{"token", json::parse(c.token)}, {"other", 1}});
  ProcessResult r = askOnce(world, c.path, c.step, c.state);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"do":"take","ids":["a1","b2"]})"
                   "\n");
  auto seen = brain.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].httpVersion, "2.0");
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, c.path);
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  // The test can't know the nonce beforehand, so it takes it from the body, checks its form (32
  // lowercase hex digits) and puts it into the expected text.
  const std::string nonce = json::parse(seen[0].body).at("nonce");
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Compared byte for byte, so member order, number format and escapes must all match node's.
  EXPECT_EQ(seen[0].body, nodeRequestText(c.token, c.step, c.state, nonce));
}

INSTANTIATE_TEST_SUITE_P(
    EachPathAndStep, AskForms,
    ::testing::Values(formCase{"pick", "pick", "/api/veskpod/train/round",
                               R"({"queue":["a1","b2"],"10":1,"maxBatch":8})", R"("tok-1")"},
                      formCase{"red", "red", "/api/veskpod/train/round",
                               R"({"ids":["x"],"fails":[],"é\u2028":"\ud83d\ude00"})", R"(12.5)"},
                      formCase{"auto", "auto", "/api/veskpod/deploy/plan",
                               R"([1e21,-0,0.1,"\u0000\u001f"])", R"({"t":[true]})"},
                      formCase{"stages", "stages", "/api/veskpod/deploy/plan",
                               R"({"host":"web-1"})", R"(true)"},
                      formCase{"no_state", "pick", "/api/veskpod/train/round", "", R"("tok")"}),
    [](const ::testing::TestParamInfo<formCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace trainhelper::testing
