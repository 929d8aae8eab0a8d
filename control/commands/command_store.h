// What the short commands of vesk-mesh-control share: their options with
// the store's, the store of an existing network, the word that names a node,
// and telling a running server of a change.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "control/base/options.h"
#include "control/base/result.h"
#include "control/commands/commands.h"
#include "control/store/store.h"

namespace control {

// The options with --state and --store, at most `words` plain words and at
// least as many (else "missing ID"); fails without a store.
[[nodiscard]] Result<Options> stateOptions(const Args& args, std::size_t words,
                                           const std::set<std::string>& switches = {},
                                           const std::set<std::string>& valued = {});
// The same with up to `words` plain words.
[[nodiscard]] Result<Options> stateOptionsUpTo(const Args& args, std::size_t words,
                                               const std::set<std::string>& switches = {},
                                               const std::set<std::string>& valued = {});
// The store of an existing network: the short commands never make one.
[[nodiscard]] Result<std::unique_ptr<Store>> openNetwork(const Options& o);
// Tells a server on the SQLite store that it changed. A server on
// PostgreSQL hears of every change from the database itself.
void pokeAfterChange(const Options& o);
// The id of the node an operator named by its id or name.
[[nodiscard]] Result<std::string> nodeNamed(Store& store, const std::string& word,
                                            bool pendingOnly);

}  // namespace control
