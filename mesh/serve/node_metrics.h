// The node's metrics in the Prometheus text format (version 0.0.4), every
// series named vesk_mesh_...: per peer (label peer, its host name) the path,
// the round trip, stream bytes each way, open streams, and the rounds of
// direct-path probing and those that won; the refused incoming streams by
// reason; the control connection's state.
#pragma once

#include <string>

#include "meshnet/node.h"

namespace mesh {

[[nodiscard]] std::string renderNodeMetrics(const meshnet::Metrics& m);

}  // namespace mesh
