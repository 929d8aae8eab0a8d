/*
 * Calls answerKeyText only to have its static text filled early.
 */
#include "run/prepare.h"

#include "sign/answer_key.h"

namespace trainhelper {

void prepare() {
  (void)answerKeyText();
}

}  // namespace trainhelper
