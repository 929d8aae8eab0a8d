// The brain's reply as the helper handles it: parse the body, check its
// signature, take the answer and render it for every step. A reply of any
// size or shape must come through without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "brain/render.h"
#include "env/post.h"
#include "jsjson/value.h"
#include "sign/answer_key.h"
#include "sign/signed_answer.h"

namespace {

// A round folder for the list files that red answers write.
const std::string& roundFolder() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trainhelper;
  reply r;
  r.status = 200;
  r.body.assign(reinterpret_cast<const char*>(data), size);
  if (const jsjson::V* whole = json(r)) {
    const std::string nonce(32, '0');
    (void)checkSigned("train/round", nonce, whole, answerKeyText());
    // The reply's answer, and the reply itself so that short inputs reach
    // every rendering rule too.
    const jsjson::V* answer = jsjson::Get(whole, "answer");
    for (const jsjson::V* value : {answer, whole}) {
      (void)brain::render("pick", value, roundFolder());
      (void)brain::render("red", value, roundFolder());
      (void)brain::renderAuto(value);
    }
  }
  jsjson::resetValues();
  return 0;
}
