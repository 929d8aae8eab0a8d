// Signed answers end to end: the helper built with the test key against
// replies signed by the test brain, with and without the answer mark.
#include "ask_support.h"

namespace trainhelper::testing {
namespace {

// Has "signature" members at two depths inside the answer, so the tests can show that such members
// don't count towards what is signed.
const json kAnswer = {
    {"answer", {{"do", "take"}, {"signature", "a"}, {"list", {{{"signature", 1}, {"k", 2}}}}}}};

json unsignedReply() {
  return {{"json", kAnswer}};
}
json signedReply(json sign = json::object()) {
  return {{"json", kAnswer}, {"sign", std::move(sign)}};
}

// One brain and one helper folder per test, so the mark left by one ask() decides how the next one
// in the same test is judged.
class AskTrust : public ::testing::Test {
 protected:
  // Must stay above world, which is built from it: members are initialised in the order of
  // declaration.
  TestBrain brain;
  HelperWorld world{brain};
  // An absent mark reads as "(none)", so it can't be confused with an empty file.
  std::string mark() const {
    return world.dir.exists("here/.answers-signed") ? world.dir.read("here/.answers-signed")
                                                    : "(none)";
  }
  // Sets the reply, runs the helper once and gives its exit code: here 0 for an answer that counts
  // and 2 for one refused. On 0 it also checks that the printed line is the answer the helper
  // received.
  int ask(const json& reply, const std::string& path = kRoundPath) {
    brain.reply(reply);
    ProcessResult r = askOnce(world, path);
    if (r.code == 0) {
      // With a "send" member, the body sent is not the one signed, so the output is compared with
      // "send".
      const json& sent = reply.contains("sign") && reply["sign"].contains("send")
                             ? reply["sign"]["send"]
                             : reply["json"];
      EXPECT_EQ(r.out, sent["answer"].dump() + "\n");
    }
    return r.code;
  }
};

// Until a mark exists, unsigned answers and those signed with another key count and leave no mark.
// The first correct signature writes the key's ID as the mark, and from then on the same two
// replies give 2. The order of the calls is the test.
TEST_F(AskTrust, UnsignedAndBadlySignedAnswersCountUntilTheFirstCorrectlySignedOne) {
  EXPECT_EQ(ask(unsignedReply()), 0);
  EXPECT_EQ(ask(signedReply({{"key", "other"}})), 0);
  EXPECT_EQ(mark(), "(none)");
  EXPECT_EQ(ask(signedReply()), 0);
  EXPECT_EQ(mark(), testKeyID() + "\n");
  EXPECT_EQ(ask(unsignedReply()), 2);
  EXPECT_EQ(ask(signedReply({{"key", "other"}})), 2);
  // The right key isn't enough: a signature over a nonce other than the request's is refused.
  EXPECT_EQ(ask(signedReply({{"nonce", "00000000000000000000000000000000"}})), 2);
  EXPECT_EQ(ask(signedReply({{"after", {{"answer", {{"do", "other"}}}}}})), 2);
  // Other spellings of the same signature still count, and the mark stays as it was.
  EXPECT_EQ(ask(signedReply({{"sigForm", "url"}})), 0);
  EXPECT_EQ(ask(signedReply({{"sigForm", "lines"}})), 0);
  EXPECT_EQ(ask(signedReply({{"sigForm", "nopad"}})), 0);
  EXPECT_EQ(mark(), testKeyID() + "\n");
}

TEST_F(AskTrust, SignatureMembersAnywhereAreOutsideTheSignature) {
  // A mark ending in a carriage return and line feed still counts as this key's. The refusal at
  // the end of the test shows it, because without a valid mark that reply would be accepted.
  world.dir.write("here/.answers-signed", testKeyID() + "\r\n");
  // Compared with the signed body, this one lacks the "signature" inside the list and has a new
  // one at the top, and the signature still holds. Changing k from 2 to 3, as below, breaks it.
  json changed = {{"answer", {{"do", "take"}, {"signature", "a"}, {"list", {{{"k", 2}}}}}},
                  {"signature", {1}}};
  EXPECT_EQ(ask(signedReply({{"send", changed}})), 0);
  json other = {{"answer", {{"do", "take"}, {"list", {{{"k", 3}}}}}}};
  EXPECT_EQ(ask(signedReply({{"send", other}})), 2);
}

TEST_F(AskTrust, PurposeFollowsThePath) {
  // The mark is written first because a wrong purpose would otherwise be let through like any
  // badly signed answer.
  world.dir.write("here/.answers-signed", testKeyID() + "\n");
  EXPECT_EQ(ask(signedReply(), kPlanPath), 0);
  EXPECT_EQ(ask(signedReply({{"purpose", "train/round"}}), kPlanPath), 2);
  EXPECT_EQ(ask(signedReply({{"purpose", "deploy/plan"}}), kRoundPath), 2);
}

// A mark of another key doesn't make signatures compulsory. An unsigned answer counts and leaves
// that mark alone; the first correctly signed one replaces it, with no temporary file left over.
TEST_F(AskTrust, AMarkOfAnotherKeyIsReplacedByTheFirstCorrectlySignedAnswer) {
  world.dir.write("here/.answers-signed", "0123456789abcdef\n");
  EXPECT_EQ(ask(unsignedReply()), 0);
  EXPECT_EQ(mark(), "0123456789abcdef\n");
  EXPECT_EQ(ask(signedReply()), 0);
  EXPECT_EQ(mark(), testKeyID() + "\n");
  EXPECT_FALSE(world.dir.exists("here/.answers-signed.tmp"));
}

// VESK_PLAN_CACHE puts the mark beside the cache file, with ".signed" added to its name.
// VESK_ANSWER_MARK names the file itself and wins when both are set. In neither case does the
// default place get a mark.
TEST_F(AskTrust, MarkPathFromThePlanCacheOrItsOwnVariable) {
  world.env["VESK_PLAN_CACHE"] = world.dir.file("cache/plan.json");
  EXPECT_EQ(ask(signedReply()), 0);
  EXPECT_EQ(world.dir.read("cache/plan.json.signed"), testKeyID() + "\n");
  world.env["VESK_ANSWER_MARK"] = world.dir.file("m/a/r/k");
  EXPECT_EQ(ask(signedReply()), 0);
  EXPECT_EQ(world.dir.read("m/a/r/k"), testKeyID() + "\n");
  EXPECT_EQ(mark(), "(none)");
}

// Installed as the package lays it out, run through its link in bin/: the
// mark is the lib folder's, so the first signed answer makes signatures
// compulsory there.
TEST_F(AskTrust, ThroughThePackagesLinkTheMarkIsInTheLibFolder) {
  namespace fs = std::filesystem;
  fs::create_directories(world.dir.file("usr/lib/vesk-train-helper/bin"));
  fs::create_directories(world.dir.file("usr/bin"));
  fs::copy_file(VESK_HELPER_TESTKEY_BIN,
                world.dir.file("usr/lib/vesk-train-helper/bin/vesk-train-helper"));
  // The target is relative to the folder of the link, usr/bin, so it leads to
  // usr/lib/vesk-train-helper/bin.
  fs::create_symlink("../lib/vesk-train-helper/bin/vesk-train-helper",
                     world.dir.file("usr/bin/vesk-train-helper"));
  const std::string link = world.dir.file("usr/bin/vesk-train-helper");
  // Without this variable the helper has to work out its folder from where its program lies.
  world.env.erase("VESK_HELPER_HERE");

  ProcessResult version = world.run({"version"}, {}, link);
  EXPECT_EQ(version.out, "vesk-train-helper protocol 3 key " + testKeyID() + "\n");
  brain.reply(signedReply());
  // The exit code 2 comes from rendering, not from the signature, so the mark must already be
  // there after this failed call.
  EXPECT_EQ(world.run({"ask", "pick", "8"}, "12 1 0\n", link).code, 2);  // "take" doesn't render
  EXPECT_EQ(world.dir.read("usr/lib/vesk-train-helper/.answers-signed"), testKeyID() + "\n");
  // This is where the mark would land if the folder were taken from the link's own path instead of
  // the file it leads to.
  EXPECT_FALSE(world.dir.exists("usr/.answers-signed"));
  // "idle" does render for a pick, so the empty output below can only come from the missing
  // signature. The same answer, signed, is printed at the end.
  brain.reply({{"json", {{"answer", {{"do", "idle"}}}}}});
  EXPECT_EQ(world.run({"ask", "pick", "8"}, "12 1 0\n", link).out, "");
  brain.reply(signedAnswer({{"do", "idle"}}));
  EXPECT_EQ(world.run({"ask", "pick", "8"}, "12 1 0\n", link).out, "do idle\n");
}

}  // namespace
}  // namespace trainhelper::testing
