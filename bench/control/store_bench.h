// What the store benchmarks share: node keys, timing, and the registrations
// and session writes they time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "control/store/store.h"

namespace storebench {

// The 32-byte key of simulated node `i`.
std::string nodeKey(int i);

// Prints `what` after the program's name and ends it.
[[noreturn]] void die(const std::string& what);

// Operations per second of `ops` operations done by `run`.
double rate(int ops, const std::function<void()>& run);

double median(std::vector<double> v);

// Adds a reusable join key made from `seed`; its digest.
std::string addJoinKey(control::Store& store, const std::string& seed);

// Registers nodes first .. first + nodes - 1 with the join key `digest`,
// each in its own transaction, as a server writes them.
void registerNodes(control::Store& store, const std::string& digest, int first, int nodes);

// Writes the sessions of nodes 0 .. nodes - 1 as online at `server` with
// `endpoints`, `batch` updates per call.
void writeSessions(control::Store& store, int nodes, int batch, const std::string& server,
                   const std::vector<std::string>& endpoints);

}  // namespace storebench
