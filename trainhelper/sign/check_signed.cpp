/*
 * Rebuilds the text a signer must have signed and checks the reply's signature over it.
 * checkSigned tests the shape of the "signed" member first, then hands its "at" to signedText, so
 * a changed "at" breaks the signature as surely as a changed reply.
 */
#include "jsjson/number.h"
#include "jsjson/writer.h"
#include "sign/answer_key.h"
#include "sign/base64.h"
#include "sign/ed25519.h"
#include "sign/signed_answer.h"

namespace trainhelper {

using namespace jsjson;

std::string signedText(std::string_view purpose, std::string_view nonce, double at,
                       const V* reply) {
  // The reply's members in their order, the top-level "signed" left out;
  // Canonical leaves out "signature" members at every depth itself.
  V content;
  content.t = kind::object;
  // A reply that isn't an object is treated as an empty one.
  if (IsObj(reply)) {
    for (const kv& m : reply->obj) {
      if (m.k != "signed") content.obj.push_back(m);
    }
  }
  std::string text = "vesk-answer/1\n";
  text.append(purpose);
  text += '\n';
  text.append(nonce);
  text += '\n';
  text += jsNum(at);
  text += '\n';
  text += Canonical(&content);
  return text;
}

std::string checkSigned(std::string_view purpose, std::string_view nonce, const V* reply,
                        std::string_view keyText) {
  const V* sig = Get(reply, "signed");
  if (!Truthy(sig)) return "unsigned";
  const V* v = Get(sig, "v");
  const V* text = Get(sig, "sig");
  const V* at = Get(sig, "at");
  if (!IsNum(v) || v->n != 1 || !IsStr(text) || !isInteger(at)) return "bad";
  std::string message = signedText(purpose, nonce, at->n, reply);
  auto key = parseKey(keyText);
  if (!key) return "bad";
  std::string bytes = nodeBase64(text->s);
  // nodeBase64 skips stray characters, so this length test is what catches damaged text: 86 digits
  // carry 516 bits, giving 64 bytes with 4 bits ignored.
  if (bytes.size() != 64) return "bad";
  return ed25519Verify(key->raw, message, bytes) ? "signed" : "bad";
}

}  // namespace trainhelper
