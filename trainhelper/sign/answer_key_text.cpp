// The answer-verification key as this build was configured with it: the
// standard Base64 of its PEM text. Compiled once per program (see CMakeLists).
#include "sign/answer_key_text.h"

namespace trainhelper {

const char* const kAnswerKeyBase64 = VESK_ANSWER_KEY;

}  // namespace trainhelper
