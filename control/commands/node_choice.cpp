/*
 * Turns an operator's word into one node's id, or into an error that helps them choose. One pass
 * returns at once on an id match and gathers name matches, which settle it if there is exactly
 * one.
 */
#include "control/commands/node_choice.h"

namespace control {

Result<std::string> chooseNode(const std::vector<NodeRecord>& nodes, const std::string& word,
                               bool pendingOnly) {
  std::vector<const NodeRecord*> named;
  for (const NodeRecord& n : nodes) {
    if (pendingOnly && !n.pending) continue;
    if (n.id == word) return n.id;
    if (n.name == word) named.push_back(&n);
  }
  if (named.size() == 1) return named.front()->id;
  const std::string which = pendingOnly ? "pending node" : "node";
  if (named.empty()) return fail("no " + which + " has the id or name " + word);
  std::string list;
  for (const NodeRecord* n : named) {
    // A pending node gets its addresses on approval, so none is shown for it.
    list += (list.empty() ? "" : ", ") + n->id + (n->pending ? " (pending)" : " (" + n->ipv4 + ")");
  }
  return fail(std::to_string(named.size()) + " " + which + "s are named " + word + ": " + list +
              "; give the ID of one");
}

}  // namespace control
