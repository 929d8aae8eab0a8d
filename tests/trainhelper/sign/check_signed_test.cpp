// The signature check over the signed text, against replies signed by the
// brain's own JavaScript signer (brain_server/sign.js).
#include <gtest/gtest.h>

#include "jsjson/writer.h"
#include "sign/answer_key.h"
#include "sign/signed_answer.h"
#include "test_brain.h"

namespace trainhelper::testing {
namespace {

const std::string kNonce = "0123456789abcdef0123456789abcdef";
// Signature members stand at the top, inside answer and inside an array, to show that they are
// left out at every depth. The names "10" and "2" test the sorting, the numbers their JavaScript
// form, and the note text outside ASCII.
const json kReply = json::parse(R"({
  "answer": {"do": "take", "ids": ["a1"], "signature": "s1",
             "deep": [{"signature": {"x": 1}, "k": 2e-7}], "10": 1, "2": 0.1},
  "signature": "top", "note": "\u00e9\ud83d\ude00\u2028", "b": null})");

// A text that doesn't parse records a test failure and yields a null pointer, so the caller goes
// on instead of reading an absent value.
jsjson::V* parse(const std::string& text) {
  auto v = jsjson::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(nullptr);
}

std::string check(const json& reply, const std::string& purpose = "train/round",
                  const std::string& nonce = kNonce, const std::string& key = testKeyPEM()) {
  // The reply is written out and read again by the helper's own JSON reader, so the check works on
  // parsed text, as with a reply that arrived as text.
  return checkSigned(purpose, nonce, parse(reply.dump()), key);
}

// The options change how the reply is signed, such as its key, its time or the spelling of the
// signature, while purpose and nonce stay those that check() uses by default.
json signedReply(const json& options = json::object(), const json& reply = kReply) {
  return json::parse(signReply(reply, "train/round", kNonce, options));
}

TEST(CheckSigned, SignedTextMatchesTheBrainsSigner) {
  // The program runs in the brain server's folder so that './sign.js' resolves. Purpose, nonce and
  // time differ from those the reply was signed with, which doesn't matter: only the text to be
  // signed is compared here, not a signature.
  ProcessResult node =
      runProcess("node",
                 {"-e",
                  "const {signedText} = require('./sign.js');"
                  "const r = JSON.parse(require('fs').readFileSync(0, 'utf8'));"
                  "process.stdout.write(signedText('deploy/plan', 'n0', 1e21, r))"},
                 {{"PATH", "/usr/bin:/bin"}}, signedReply().dump(), brainServerDir());
  ASSERT_EQ(node.code, 0) << node.err;
  // JavaScript writes numbers from 1e21 upwards with an exponent, so this time must appear as
  // "1e+21".
  EXPECT_EQ(signedText("deploy/plan", "n0", 1e21, parse(signedReply().dump())), node.out);
  // Agreement alone would let both sides change together; this literal pins the format. Names sort
  // as text, so "10" comes before "2", though a JavaScript object would list 2 first.
  EXPECT_TRUE(node.out.starts_with(
      "vesk-answer/1\ndeploy/plan\nn0\n1e+21\n{\"answer\":{\"10\":1,\"2\":0.1,"
      "\"deep\":[{\"k\":2e-7}],\"do\":\"take\",\"ids\":[\"a1\"]},\"b\":null,\"note\":"))
      << node.out;
}

TEST(CheckSigned, WhatTheSignatureCoversDecides) {
  const json good = signedReply();
  // Each change is made on a fresh copy, so no row sees what another row did.
  auto with = [&](auto change) {
    json r = good;
    change(r);
    return r;
  };
  // Every row keeps a signed member, whatever was changed or erased inside it, so a failed check
  // must give "bad" and not "unsigned".
  struct {
    std::string name;
    json reply;
    std::string want;
  } cases[] = {
      {"as signed", good, "signed"},
      {"signature members changed at every depth", with([](json& r) {
         r["signature"] = {1, 2};
         r["answer"]["signature"] = "other";
         r["answer"]["deep"][0].erase("signature");
         // The element added here is at index 1 and is erased again at once, and the member x
         // below comes and goes the same way. What remains changed is signature members alone.
         r["answer"]["deep"].push_back(json::object());
         r["answer"]["deep"].erase(1);
         r["answer"]["x"] = {{"signature", true}};
         r["answer"].erase("x");
       }),
       "signed"},
      {"new nested signature member",
       with([](json& r) { r["answer"]["deep"][0]["signature"] = "added"; }), "signed"},
      {"other members of signed", with([](json& r) { r["signed"]["kid"] = "k"; }), "signed"},
      {"an answer value changed", with([](json& r) { r["answer"]["do"] = "wait"; }), "bad"},
      {"a number changed", with([](json& r) { r["answer"]["2"] = 0.2; }), "bad"},
      {"a member added", with([](json& r) { r["extra"] = 1; }), "bad"},
      {"a member in other letter case", with([](json& r) { r["Signature"] = 1; }), "bad"},
      {"at changed", with([](json& r) { r["signed"]["at"] = 1700000001; }), "bad"},
      {"v is the string 1", with([](json& r) { r["signed"]["v"] = "1"; }), "bad"},
      {"v is 2", with([](json& r) { r["signed"]["v"] = 2; }), "bad"},
      {"no v", with([](json& r) { r["signed"].erase("v"); }), "bad"},
      {"at 1.5", with([](json& r) { r["signed"]["at"] = 1.5; }), "bad"},
      {"at as a string", with([](json& r) { r["signed"]["at"] = "1700000000"; }), "bad"},
      {"no at", with([](json& r) { r["signed"].erase("at"); }), "bad"},
      {"sig not a string", with([](json& r) { r["signed"]["sig"] = 5; }), "bad"},
  };
  // Of the signed member, v must be the number 1 and at a whole number; the same values as strings
  // are refused. Other members in it, such as kid, are not covered and may be added freely.
  for (const auto& c : cases) EXPECT_EQ(check(c.reply), c.want) << c.name;
  // Member order and white space of the text make no difference either.
  EXPECT_EQ(checkSigned("train/round", kNonce, parse(good.dump(2)), testKeyPEM()), "signed");
  // Bound to the request's purpose and nonce, and to the key.
  EXPECT_EQ(check(good, "deploy/plan"), "bad");
  EXPECT_EQ(check(good, "train/round", "ffffffffffffffffffffffffffffffff"), "bad");
  // The form is right but the key is not, so this fails in the verification itself.
  EXPECT_EQ(check(signedReply({{"keyFile", testDataDir() + "/other-key.pem"}})), "bad");
  // A key text that holds no key can't confirm anything, so the result is "bad" even for a
  // correctly signed reply.
  EXPECT_EQ(check(good, "train/round", kNonce, ""), "bad");
  EXPECT_EQ(check(good, "train/round", kNonce, "no key here"), "bad");
}

TEST(CheckSigned, SignedMemberThatIsNotTruthyMeansUnsigned) {
  // The split follows JavaScript's truth rule: null, false, 0 and "" count as no signature at all,
  // while an empty array or object is truthy and so counts as a broken one. The two lists run in
  // parallel by index.
  const json values[] = {nullptr, false, 0, "", true, "x", 5, json::array(), json::object()};
  const char* want[] = {"unsigned", "unsigned", "unsigned", "unsigned", "bad",
                        "bad",      "bad",      "bad",      "bad"};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    json r = kReply;
    r["signed"] = values[i];
    EXPECT_EQ(check(r), want[i]) << values[i];
  }
  EXPECT_EQ(check(kReply), "unsigned");
  // The signed member is looked for on the reply itself, not inside the elements of an array.
  EXPECT_EQ(check(json::array({signedReply()})), "unsigned");
  // A null pointer stands for a reply that could not be parsed.
  EXPECT_EQ(checkSigned("train/round", kNonce, nullptr, testKeyPEM()), "unsigned");
}

TEST(CheckSigned, SigIsReadInEitherAlphabetWithOrWithoutPaddingAndLineBreaks) {
  struct {
    const char* form;
    const char* want;
  } cases[] = {{"std", "signed"},   {"nopad", "signed"},  {"url", "signed"}, {"urlnopad", "signed"},
               {"lines", "signed"}, {"spaces", "signed"}, {"short", "bad"},  {"long", "bad"}};
  // Each row signs the reply afresh and changes just the spelling of sig, so a "bad" result comes
  // from that form alone.
  for (const auto& c : cases)
    EXPECT_EQ(check(signedReply({{"sigForm", c.form}})), c.want) << c.form;
}

TEST(CheckSigned, LargeAtIsSignedInItsJsForm) {
  EXPECT_EQ(check(signedReply({{"at", 1e21}})), "signed");
  EXPECT_EQ(check(signedReply({{"at", -5}})), "signed");
  // Zero is falsy in JavaScript, but here it is a present whole number and must not be taken for a
  // missing at.
  EXPECT_EQ(check(signedReply({{"at", 0}})), "signed");
}

}  // namespace
}  // namespace trainhelper::testing
