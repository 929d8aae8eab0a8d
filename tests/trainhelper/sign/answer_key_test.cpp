// The answer-verification key: reading it, naming it, and the digest and
// Base64 readers under it.
#include <gtest/gtest.h>

#include <random>

#include "sign/answer_key.h"
#include "sign/base64.h"
#include "sign/sha256.h"
#include "sign/spki.h"
#include "test_brain.h"

namespace trainhelper::testing {
namespace {

// A public key of another algorithm as PEM, made by the openssl CLI.
std::string otherPublicKey(const std::vector<std::string>& genpkeyArgs) {
  // The private key lives in this scratch folder and goes away with it on return; the caller gets
  // just the public PEM text.
  TempDir dir;
  std::vector<std::string> args{"genpkey", "-out", dir.file("key.pem")};
  args.insert(args.end(), genpkeyArgs.begin(), genpkeyArgs.end());
  std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}};
  // EXPECT is used because gtest's ASSERT macros return without a value, which a function
  // returning a string can't do.
  EXPECT_EQ(runProcess("openssl", args, env).code, 0);
  ProcessResult pub = runProcess("openssl", {"pkey", "-in", dir.file("key.pem"), "-pubout"}, env);
  EXPECT_EQ(pub.code, 0) << pub.err;
  return pub.out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Reading the bytes as unsigned keeps c >> 4 between 0 and 15. A signed char of 0xfb would be
  // negative and index outside kHex; here it gives "fb".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

std::string relabel(std::string pem, const std::string& label) {
  // The word before the first space is kept and the rest replaced: with the label "SOMETHING
  // ELSE", "BEGIN PUBLIC KEY" becomes "BEGIN SOMETHING ELSE". The text must hold both markers,
  // since replace throws when find gives npos.
  for (std::string_view from : {"BEGIN PUBLIC KEY", "END PUBLIC KEY"}) {
    auto at = pem.find(from);
    std::string to = std::string(from.substr(0, from.find(' '))) + " " + label;
    pem.replace(at, from.size(), to);
  }
  return pem;
}

TEST(AnswerKey, TheTestKeyReadsAsItsRawKeyAndIdentifier) {
  auto key = parseKey(testKeyPEM());
  ASSERT_TRUE(key.has_value()) << key.error();
  // Node reads the same PEM from standard input and prints the raw key and the DER form in hex
  // with a space between, so the parser is held against an independent reader.
  ProcessResult raw = runProcess(
      "node",
      {"-e",
       "const c = require('crypto');"
       "const k = c.createPublicKey(require('fs').readFileSync(0));"
       "process.stdout.write(Buffer.from(k.export({format: 'jwk'}).x, 'base64url')"
       ".toString('hex') + ' ' + k.export({type: 'spki', format: 'der'}).toString('hex'))"},
      {{"PATH", "/usr/bin:/bin"}}, testKeyPEM());
  std::string rawBytes(key->raw.begin(), key->raw.end());
  EXPECT_EQ(hex(rawBytes) + " " + hex(key->der), raw.out);
  // An error turns into "?", which can't equal an identifier, so a failed read shows up as a plain
  // mismatch.
  EXPECT_EQ(answerKeyID(testKeyPEM()).value_or("?"), testKeyID());
  // In test programs the built-in key is the test key.
  EXPECT_EQ(answerKeyText(), testKeyPEM());
}

TEST(AnswerKey, FirstPemBlockWhateverItsLabelMustHoldAnEd25519Key) {
  const std::string rsa = otherPublicKey({"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"});
  const std::string ec =
      otherPublicKey({"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
  const std::string ed = testKeyPEM();
  // The rows fix how a block is chosen. A block whose body isn't Base64 is passed over and the
  // next one is tried, but the first one that decodes is final: an RSA key ahead of the right key
  // gives "not Ed25519". The label and any text around the block don't matter.
  struct {
    std::string name;
    std::string text;
    std::string error;  // "" when the test key is read
  } cases[] = {
      {"empty", "", "no PEM"},
      {"no block", "MCowBQYDK2VwAyEA\n", "no PEM"},
      {"no end line", ed.substr(0, ed.find("-----END")), "no PEM"},
      {"other label", relabel(ed, "SOMETHING ELSE"), ""},
      {"text around", "comment line\n" + ed + "trailer\n", ""},
      {"crlf lines",
       [&] {
         // Every line feed gets a carriage return before it, as in a file saved with Windows line
         // ends.
         std::string t;
         for (char c : ed) t += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return t;
       }(),
       ""},
      {"rsa", rsa, "not Ed25519"},
      {"ecdsa", ec, "not Ed25519"},
      {"rsa first", rsa + ed, "not Ed25519"},
      {"broken block then key", "-----BEGIN X-----\n!!!\n-----END X-----\n" + ed, ""},
      {"not DER", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       "asn1: structure error: expected SubjectPublicKeyInfo"},
      {"trailing DER",
       "-----BEGIN PUBLIC "
       "KEY-----\nMCowBQYDK2VwAyEAJ0gCgpEjq9cWzA14m6E2zM+m+DB1vPWdQQt1kbRdJJ8AAA==\n-----END "
       "PUBLIC KEY-----\n",
       "asn1: trailing data after SubjectPublicKeyInfo"},
      {"short key",
       "-----BEGIN PUBLIC "
       "KEY-----\nMCkwBQYDK2VwAyAAJ0gCgpEjq9cWzA14m6E2zM+m+DB1vPWdQQt1kbRdJA==\n-----END PUBLIC "
       "KEY-----\n",
       "x509: invalid Ed25519 public key"},
  };
  for (const auto& c : cases) {
    auto key = parseKey(c.text);
    // answerKeyID must accept and refuse the same texts as parseKey, with the same error words, so
    // both run on each row.
    auto id = answerKeyID(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(key.has_value()) << c.name << ": " << (key ? "" : key.error());
      EXPECT_EQ(id.value_or("?"), testKeyID()) << c.name;
    } else {
      // The error may be read only when there is no value, hence ASSERT before error() is called.
      ASSERT_FALSE(key.has_value()) << c.name;
      EXPECT_EQ(key.error(), c.error) << c.name;
      ASSERT_FALSE(id.has_value()) << c.name;
      EXPECT_EQ(id.error(), c.error) << c.name;
    }
  }
}

// Node makes 20 fresh keys and works out each identifier itself: the first 16 hex digits, that is
// 8 bytes, of the SHA-256 of the key's SPKI DER form. The keys differ from run to run, so the
// expected identifiers have to travel along with them.
TEST(AnswerKey, OtherKeysGetOtherSixteenDigitIdentifiers) {
  ProcessResult made = runProcess(
      "node",
      {"-e",
       "const c = require('crypto'); const out = [];"
       "for (let i = 0; i < 20; i++) { const k = c.generateKeyPairSync('ed25519').publicKey;"
       "  const der = k.export({type: 'spki', format: 'der'});"
       "  out.push([k.export({type: 'spki', format: 'pem'}), "
       "c.createHash('sha256').update(der).digest('hex').slice(0, 16)]); }"
       "process.stdout.write(JSON.stringify(out))"},
      {{"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(made.code, 0) << made.err;
  for (const auto& pair : json::parse(made.out)) {
    EXPECT_EQ(answerKeyID(pair[0].get<std::string>()).value_or("?"), pair[1].get<std::string>());
  }
}

TEST(Sha256, MatchesNodeOnEveryLengthAroundTheBlockBoundaries) {
  // The fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 random(7);
  json inputs = json::array();
  std::vector<std::string> texts;
  // Padding adds one byte and an 8-byte length to blocks of 64. 55 + 1 + 8 = 64 still fits one
  // block, while 56 needs a second; 119 and 120 are the same edge one block later.
  for (std::size_t n : {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 100000}) {
    std::string t(n, '\0');
    for (char& c : t) c = static_cast<char>(random());
    texts.push_back(t);
    // Random bytes are not valid UTF-8 in general, so they go through JSON as hex.
    inputs.push_back(hex(t));
  }
  ProcessResult node = runProcess(
      "node",
      {"-e",
       "const c = require('crypto'); const i = JSON.parse(require('fs').readFileSync(0, 'utf8'));"
       "process.stdout.write(JSON.stringify(i.map((h) => "
       "c.createHash('sha256').update(Buffer.from(h, 'hex')).digest('hex'))))"},
      {{"PATH", "/usr/bin:/bin"}}, inputs.dump());
  ASSERT_EQ(node.code, 0) << node.err;
  json want = json::parse(node.out);
  // Node maps the array in order, so index i names the same input on both sides.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto d = sha256(texts[i]);
    EXPECT_EQ(hex(std::string(d.begin(), d.end())), want[i].get<std::string>()) << texts[i].size();
  }
}

TEST(Base64, StrictStandardFormOnly) {
  struct {
    std::string text;
    // nullopt means refused, which differs from the empty text that "" decodes to.
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zg", std::nullopt},
      {"Zh==", std::nullopt},
      {"Zm9=", std::nullopt},
      {"Zm-v", std::nullopt},
      {"Zm9v\n", std::nullopt},
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"+/+/", "\xfb\xff\xbf"},
  };
  // Padding must be complete, and the bits left over in the last digit must be zero: "Zg==" gives
  // "f", but "Zh==" has a one among those bits and is refused, as is "Zm9=" beside "Zm8=".
  for (const auto& c : cases) EXPECT_EQ(decodeBase64(c.text), c.want) << c.text;
}

// This reader has no failure result: it skips characters outside both alphabets, stops at the
// first "=" and returns the whole bytes gathered so far. So "Zg==Zm9v" gives just "f", and "=Zm9v"
// gives nothing.
TEST(Base64, NodeReaderTakesBothAlphabetsAndSkipsTheRest) {
  struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"+/+/", "\xfb\xff\xbf"},
      {"-_-_", "\xfb\xff\xbf"},
      {"Zm9v", "foo"},
      {"Zm9", "fo"},
      {"Zm", "f"},
      {"Z", ""},
      {"Zm9vY", "foo"},  // a lone last digit carries no byte
      {"Zh", "f"},       // left-over bits are ignored
      {"Zg==Zm9v", "f"},
      {" Z\tm\r\n9.v\xc3\xa9", "foo"},
      {"\xff\xfeZm9v", "foo"},
      {"", ""},
      {"=Zm9v", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(nodeBase64(c.text), c.want) << c.text;
  // The same 64 bytes in every spelling node's reader takes.
  std::string sig(64, '\0');
  // The step 37 is odd, so the 64 values are all different modulo 256: 250, 31, 68 and so on, with
  // bytes on both sides of 128.
  for (std::size_t i = 0; i < sig.size(); ++i) sig[i] = static_cast<char>(i * 37 + 250);
  // The spellings are padded, unpadded, URL alphabet, and with a line break after every 10
  // characters.
  ProcessResult forms = runProcess(
      "node",
      {"-e",
       "const b = Buffer.from(require('fs').readFileSync(0, 'utf8'), 'hex'); const s = "
       "b.toString('base64');"
       "process.stdout.write(JSON.stringify([s, s.replace(/=+$/, ''), b.toString('base64url'),"
       " s.replace(/(.{10})/g, '$1\\r\\n')]))"},
      {{"PATH", "/usr/bin:/bin"}}, hex(sig));
  ASSERT_EQ(forms.code, 0) << forms.err;
  for (const auto& form : json::parse(forms.out))
    EXPECT_EQ(nodeBase64(form.get<std::string>()), sig) << form;
}

}  // namespace
}  // namespace trainhelper::testing
