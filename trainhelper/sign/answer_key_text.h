// The build's answer-verification key as stored: the standard Base64 of its
// PEM text (answerKeyText() decodes it). Defined in the program, not in the
// library: each build of the program carries its own key.
#pragma once

namespace trainhelper {

extern const char* const kAnswerKeyBase64;

}  // namespace trainhelper
