// The server link's sign-in lines that arrive on the control listener, read
// from their parsed object (parseClientMessage gives them).
#pragma once

#include "json_fields.h"
#include "meshproto/server_link.h"

namespace meshproto {

[[nodiscard]] Result<ServerHelloMsg> serverHelloOf(const fields::json& j);
[[nodiscard]] Result<ServerAuthMsg> serverAuthOf(const fields::json& j);

}  // namespace meshproto
