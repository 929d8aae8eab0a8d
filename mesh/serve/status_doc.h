// The status document: this computer and its peers as JSON.
#pragma once

#include <string>

#include "meshnet/limit.h"
#include "meshnet/node.h"
#include "meshproto/result.h"

namespace mesh {

// The document of a network status: "version", "state", "self" and "peers"
// (null when there are none); each computer with "name", "ips" (null when
// none), "online", "path" ("direct IP:PORT", "relay NAME" or empty),
// "lastSeen" (UTC, only when known; never for self) and "os" (only when not
// empty). Ends with a newline.
[[nodiscard]] std::string statusDocument(const meshnet::Status& st);

// Reads the node's status under the limit and gives its document.
[[nodiscard]] meshproto::Result<std::string> status(const meshnet::Limit& limit,
                                                    meshnet::Node& node);

}  // namespace mesh
