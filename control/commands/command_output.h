// What the commands of vesk-mesh-control write at their end: a usage error
// (exit status 2), a failure (1) or a help text (0). One line each on the
// stream the convention gives; safe from the main thread.
#pragma once

#include <string>

namespace control {

// The usage of every command, as `vesk-mesh-control -h` prints it.
extern const char* const kUsage;

// "vesk-mesh-control: MESSAGE" and the usage text on standard error; 2.
int usage(const std::string& message, const char* text = kUsage);
// The text on standard output; 0.
int help(const char* text);
// "vesk-mesh-control: MESSAGE" on standard error; 1.
int failed(const std::string& message);

}  // namespace control
