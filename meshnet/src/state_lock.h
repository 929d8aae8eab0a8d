// One node per state folder: a running node holds an exclusive lock (flock)
// on STATE/node.lock for as long as it is open, so that a second node with
// the same folder (a second `vesk-mesh up` beside the service) fails at once
// instead of taking turns with the first on the control server.
//
// The file stays in place when the node closes; the lock goes with the
// descriptor, also when the process dies.
#pragma once

#include <string>

#include "meshproto/result.h"
#include "net.h"

namespace meshnet {

// Takes the lock and writes this process's ID into the file. Fails with
// "state folder DIR is in use by another node (process PID holds
// DIR/node.lock)" when another open descriptor holds it ("(its lock
// DIR/node.lock is held)" when the file names no process), or with
// "lock DIR/node.lock: REASON" when the file can't be opened.
meshproto::Result<net::Fd> lockStateDir(const std::string& stateDir);

}  // namespace meshnet
