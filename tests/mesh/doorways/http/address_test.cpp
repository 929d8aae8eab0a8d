// VESK_MESH_HTTP_PROXY takes loopback addresses only, as --socks does.
#include <gtest/gtest.h>

#include "mesh/doorways/http/http_doorway.h"

namespace mesh {
namespace {

TEST(HttpDoorwayAddress, LoopbackOnlyWithTheVariableNamed) {
  for (const char* ok : {"127.0.0.1:3128", "localhost:3128", "[::1]:3128", "127.9.9.9:1"}) {
    EXPECT_TRUE(httpDoorwayAddress(ok)) << ok;
  }
  struct bad {
    const char* address;
    const char* message;
  };
  const bad cases[] = {
      {"0.0.0.0:3128", "the HTTP doorway listens on loopback only, not \"0.0.0.0\""},
      {"10.0.0.1:3128", "the HTTP doorway listens on loopback only, not \"10.0.0.1\""},
      {"127.0.0.1:0",
       "VESK_MESH_HTTP_PROXY 127.0.0.1:0: port \"0\" is not a number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    auto r = httpDoorwayAddress(c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().message, c.message);
  }
}

}  // namespace
}  // namespace mesh
