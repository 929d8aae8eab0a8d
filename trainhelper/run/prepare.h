// The start-up preparation: what the helper makes once before a command
// runs and only reads afterwards.
//
// The fixed patterns and tables of the commands are function-local statics
// of the files that use them, made cheaply on first use (hand-written
// matchers, no regular-expression engine), so none of them costs anything at
// start; what is left to prepare here is the answer-verification key text,
// decoded from its stored Base64 form. Preparation can't fail.
#pragma once

namespace trainhelper {

void prepare();

}  // namespace trainhelper
