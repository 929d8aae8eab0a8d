// Threads with small stacks, so that thousands of idle connections cost
// little memory. The serving and copying of connections reuse them through
// the worker pools of workers.h.
#pragma once

#include <functional>

namespace mesh {

// Runs fn on a new thread that nobody waits for; false when no thread could
// be made (fn is then dropped unrun).
bool startDetached(std::move_only_function<void()> fn);

}  // namespace mesh
