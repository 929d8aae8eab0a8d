// The serving of HTTP doorway clients off the loop, one serving worker per
// client connection, for the clients whose requests the loop's doorway does
// not carry itself (http_door.cpp): absolute-form requests and refusals.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "mesh/doorways/http/http_doorway.h"

namespace mesh {

// Takes a client's socket and every byte it sent so far; does not wait.
using HandOverFunc = std::function<void(int fd, std::string in)>;

[[nodiscard]] HandOverFunc httpHandOver(std::stop_token stop, DialFunc dial,
                                        HttpDoorwaySettings settings);

}  // namespace mesh
