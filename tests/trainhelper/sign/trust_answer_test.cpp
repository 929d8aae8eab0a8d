// The trust decision and the answer mark; the nonce.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "scoped_env.h"
#include "sign/signed_answer.h"
#include "test_brain.h"

namespace trainhelper::testing {
namespace {

const std::string kNonce = "00112233445566778899aabbccddeeff";
const json kReply = {{"answer", {{"do", "take"}}}};

jsjson::V* parse(const std::string& text) {
  return jsjson::Parse(text).value_or(nullptr);
}

// "bad" is a well-formed reply signed with another key, so it fails on the key and not on its
// shape. A kind other than "unsigned" and "bad" is signed correctly.
std::string replyText(const std::string& kind) {
  if (kind == "unsigned") return kReply.dump();
  if (kind == "bad")
    return signReply(kReply, "train/round", kNonce,
                     {{"keyFile", testDataDir() + "/other-key.pem"}});
  return signReply(kReply, "train/round", kNonce);
}

ino_t inode(const std::string& path) {
  // A missing file gives 0. A new file renamed over an old one has another inode number, because
  // both exist at the same time; that is how the test sees a rewrite that leaves the same text.
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(TrustAnswer, TheMarkRefusesOnlyWhatIsNotCorrectlySignedWithItsKey) {
  const std::string id = testKeyID();
  // The mark binds only when its text, with white space at the ends removed, equals the identifier
  // of the key in use; then nothing but a correct signature passes. The trimming includes the
  // no-break space U+00A0 and the ideographic space U+3000. With no mark, or one for another key,
  // every reply is trusted, and a correctly signed one writes the identifier.
  struct {
    std::optional<std::string> markBefore;  // nullopt: no mark
    std::string reply;                      // unsigned, bad or signed
    bool trusted;
    std::optional<std::string> markAfter;
  } cases[] = {
      {std::nullopt, "unsigned", true, std::nullopt},
      {std::nullopt, "bad", true, std::nullopt},
      {std::nullopt, "signed", true, id + "\n"},
      {id + "\r\n", "unsigned", false, id + "\r\n"},
      {" \t" + id + "\n\n", "bad", false, " \t" + id + "\n\n"},
      {"\xc2\xa0" + id + "\xe3\x80\x80", "unsigned", false, "\xc2\xa0" + id + "\xe3\x80\x80"},
      {id + "\n", "signed", true, id + "\n"},
      {"0000000000000000\n", "unsigned", true, "0000000000000000\n"},
      {"0000000000000000\n", "bad", true, "0000000000000000\n"},
      {"0000000000000000\n", "signed", true, id + "\n"},
      {id + "x\n", "unsigned", true, id + "x\n"},
      {"", "signed", true, id + "\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string mark = dir.file("sub/folder/mark");
    // Without a mark the folders sub/folder don't exist either, so the first correctly signed
    // reply has to create them too.
    if (c.markBefore) dir.write("sub/folder/mark", *c.markBefore);
    // The number must be taken before trustAnswer runs, or there would be nothing to compare with.
    const ino_t before = inode(mark);
    ScopedEnv env({{"VESK_ANSWER_MARK", mark}});
    const std::string shown = c.reply + " with mark " + c.markBefore.value_or("(none)");
    EXPECT_EQ(trustAnswer("train/round", kNonce, parse(replyText(c.reply)), Env{dir.path(), ""},
                          testKeyPEM()),
              c.trusted)
        << shown;
    if (c.markAfter) {
      EXPECT_EQ(dir.read("sub/folder/mark"), *c.markAfter) << shown;
    } else {
      EXPECT_FALSE(dir.exists("sub/folder/mark")) << shown;
    }
    // A mark that already names the key must be left alone, even after a correctly signed reply.
    if (c.markBefore == c.markAfter && c.markBefore) {
      EXPECT_EQ(inode(mark), before) << shown << ": rewritten";
    }
    // No temporary file may stay beside the mark, whether or not one was needed.
    EXPECT_FALSE(dir.exists("sub/folder/mark.tmp")) << shown;
  }
}

TEST(TrustAnswer, KeyTextWithoutAUsableKeyTrustsEverythingAndWritesNothing) {
  TempDir keys;
  const std::map<std::string, std::string> path{{"PATH", "/usr/bin:/bin"}};
  ASSERT_EQ(runProcess("openssl",
                       {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-out", keys.file("ec.pem")},
                       path)
                .code,
            0);
  const std::string ec =
      runProcess("openssl", {"pkey", "-in", keys.file("ec.pem"), "-pubout"}, path).out;
  // Had openssl failed, ec would be one more text without a key, and the case of a valid key of
  // the wrong algorithm would go untested.
  ASSERT_NE(ec.find("BEGIN PUBLIC KEY"), std::string::npos);
  for (const std::string& key : {std::string(), std::string("not a key"), ec}) {
    for (const char* kind : {"unsigned", "bad", "signed"}) {
      TempDir dir;
      dir.write("mark", testKeyID() + "\n");  // would refuse with a usable key
      ScopedEnv env({{"VESK_ANSWER_MARK", dir.file("mark")}});
      // Without a usable Ed25519 key no signature can be judged, so the mark has no force and even
      // the unsigned and the wrongly signed reply pass.
      EXPECT_TRUE(trustAnswer("train/round", kNonce, parse(replyText(kind)), Env{}, key)) << kind;
      EXPECT_EQ(dir.read("mark"), testKeyID() + "\n");
    }
  }
}

TEST(TrustAnswer, UnreadableMarkCountsAsNoMarkAndWriteFailuresAreIgnored) {
  TempDir dir;
  dir.write("mark/inside", "");  // the mark's path is a folder
  ScopedEnv env({{"VESK_ANSWER_MARK", dir.file("mark")}});
  EXPECT_TRUE(
      trustAnswer("train/round", kNonce, parse(replyText("unsigned")), Env{}, testKeyPEM()));
  // A correct signature leads to an attempt to write the mark, which can't replace a folder that
  // has something in it; the answer must be trusted all the same.
  EXPECT_TRUE(trustAnswer("train/round", kNonce, parse(replyText("signed")), Env{}, testKeyPEM()));
  ScopedEnv blocked({{"VESK_ANSWER_MARK", dir.file("mark/inside/mark")}});  // "inside" is a file
  // Here the mark's folder can't even be created, because its parent path is a plain file. This
  // failure too must not reach the caller.
  EXPECT_TRUE(trustAnswer("train/round", kNonce, parse(replyText("signed")), Env{}, testKeyPEM()));
}

TEST(SignedMarkFile, VariablesThenTheHelperFolder) {
  struct {
    // nullopt leaves the variable unset and "" sets it to nothing; both must fall through to the
    // next source.
    std::optional<std::string> mark, cache;
    std::string here;
    std::string want;
  } cases[] = {
      {"/m/mark", "/c/plan", "/h", "/m/mark"},
      {"", "/c/plan", "/h", "/c/plan.signed"},
      {std::nullopt, "rel/plan.json", "/h", "rel/plan.json.signed"},
      {std::nullopt, "", "/h", "/h/.answers-signed"},
      {std::nullopt, std::nullopt, "/h/", "/h/.answers-signed"},
      {std::nullopt, std::nullopt, "", ".answers-signed"},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"VESK_ANSWER_MARK", c.mark}, {"VESK_PLAN_CACHE", c.cache}});
    // The order is the mark variable as it stands, then the plan cache path with ".signed" added,
    // then ".answers-signed" in the helper folder. "/h/" doesn't get a second slash, and an empty
    // folder gives a relative name. The home folder plays no part.
    EXPECT_EQ(signedMarkFile(Env{c.here, "/home/unused"}), c.want);
  }
}

TEST(NewNonce, ThirtyTwoLowerCaseHexDigitsFreshEachTime) {
  std::set<std::string> seen;
  // A set drops repeats, so 100 nonces must leave 100 members. With 128 random bits each, a repeat
  // would in practice mean that the source isn't random.
  for (int i = 0; i < 100; ++i) {
    std::string n = newNonce();
    EXPECT_EQ(n.size(), 32u);
    // Capital digits fail here as well, since the list holds lower case only.
    EXPECT_EQ(n.find_first_not_of("0123456789abcdef"), std::string::npos) << n;
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace trainhelper::testing
