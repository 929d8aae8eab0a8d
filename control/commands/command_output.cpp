/*
 * Gives the commands their common endings: each function writes its text and returns the exit
 * status, so a command can finish with "return usage(...)", "return help(...)" or "return
 * failed(...)". Errors go to standard error and requested help to standard output, which keeps
 * results and diagnostics apart in a pipe. Nothing here ends the process; the caller must pass the
 * status on.
 */
#include "control/commands/command_output.h"

#include <iostream>

namespace control {

// A const object at namespace scope is local to its file by default; the extern declaration in the
// included header is what lets other files link to this one.
const char* const kUsage =
    "usage:\n"
    "  vesk-mesh-control serve --listen HOST:PORT --state DIR [options]   # runs the server\n"
    "  vesk-mesh-control authkey --state DIR [--reusable] [--expires DURATION] [--ephemeral]\n"
    "                            [--tag TAG]...   # prints a new join key\n"
    "  vesk-mesh-control keys    --state DIR      # lists join keys: id, kind, uses, expiry\n"
    "  vesk-mesh-control revoke  --state DIR ID   # revokes a join key\n"
    "  vesk-mesh-control nodes   --state DIR      # lists nodes: name, addresses, online, pending\n"
    "  vesk-mesh-control approve --state DIR ID   # approves a pending node (ID or name)\n"
    "  vesk-mesh-control remove  --state DIR ID   # removes a node from the network (ID or name)\n"
    "  vesk-mesh-control admin-token add|list|revoke --state DIR [NAME] [--read-only]\n"
    "                                             # tokens of the admin API and console\n"
    "  vesk-mesh-control log     --state DIR [--since DURATION]  # prints the audit log\n"
    "  vesk-mesh-control tag     --state DIR ID +TAG -TAG...  # changes a node's tags\n"
    "  vesk-mesh-control policy  --state DIR set FILE | show | check FROM TO PORT\n"
    "                                             # the network's access policy\n"
    "  vesk-mesh-control issuer add --state DIR NAME --url ISSUER --audience AUD [...]\n"
    "                                             # trusts an issuer of ID tokens\n"
    "  vesk-mesh-control issuer list|remove --state DIR [NAME]\n"
    "                                             # lists or removes the issuers\n"
    "  vesk-mesh-control version                  # prints the version\n"
    "Each command takes --store URL (a PostgreSQL database; default $VESK_CONTROL_STORE)\n"
    "instead of --state DIR; serve keeps its TLS files and socket in DIR either way.\n"
    "keys, nodes and issuer list take --json. Each command answers -h with its options. Only serve "
    "makes\n"
    "a network.\n";

// The message comes before the text, which for a command's own errors is its short usage and by
// default the whole kUsage.
int usage(const std::string& message, const char* text) {
  std::cerr << "vesk-mesh-control: " << message << "\n" << text;
  return 2;
}

int help(const char* text) {
  std::cout << text;
  return 0;
}

// For errors that the usage text would not help with, such as a store that can't be opened.
int failed(const std::string& message) {
  std::cerr << "vesk-mesh-control: " << message << "\n";
  return 1;
}

}  // namespace control
