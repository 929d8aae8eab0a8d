// The check of the --socks address.
#include <gtest/gtest.h>

#include "mesh/doorways/socks/socks.h"

namespace {

struct socksAddress {
  const char* address;
  const char* error;  // empty: accepted
};

const socksAddress kAddresses[] = {
    {"localhost:1080", ""},
    {"127.0.0.1:1080", ""},
    {"127.0.0.2:1080", ""},
    {"127.255.255.254:9", ""},
    {"[::1]:1080", ""},
    {"[::ffff:127.0.0.1]:1080", ""},
    {"localhost:65535", ""},
    {"127.0.0.1:1", ""},
    {"127.0.0.1:", "--socks 127.0.0.1:: port \"\" is not a number from 1 to 65535"},
    {"127.0.0.1:notaport",
     "--socks 127.0.0.1:notaport: port \"notaport\" is not a number from 1 to 65535"},
    {"127.0.0.1:0", "--socks 127.0.0.1:0: port \"0\" is not a number from 1 to 65535"},
    {"[::1]:65536", "--socks [::1]:65536: port \"65536\" is not a number from 1 to 65535"},
    {"0.0.0.0:1080", "the SOCKS doorway listens on loopback only, not \"0.0.0.0\""},
    {":1080", "the SOCKS doorway listens on loopback only, not \"\""},
    {"build-7:1080", "the SOCKS doorway listens on loopback only, not \"build-7\""},
    {"LOCALHOST:1080", "the SOCKS doorway listens on loopback only, not \"LOCALHOST\""},
    {"Localhost:1080", "the SOCKS doorway listens on loopback only, not \"Localhost\""},
    {"[::]:1080", "the SOCKS doorway listens on loopback only, not \"::\""},
    {"[::2]:1080", "the SOCKS doorway listens on loopback only, not \"::2\""},
    {"[::ffff:10.0.0.1]:1080",
     "the SOCKS doorway listens on loopback only, not \"::ffff:10.0.0.1\""},
    {"[::1%lo]:1080", "the SOCKS doorway listens on loopback only, not \"::1%lo\""},
    {"127.0.0.01:1080", "the SOCKS doorway listens on loopback only, not \"127.0.0.01\""},
    {"128.0.0.1:1080", "the SOCKS doorway listens on loopback only, not \"128.0.0.1\""},
    {"100.64.0.7:1080", "the SOCKS doorway listens on loopback only, not \"100.64.0.7\""},
    {"127.0.0.1", "address 127.0.0.1: missing port in address"},
    {"", "missing port in address"},
    {"::1:1080", "address ::1:1080: too many colons in address"},
};

void PrintTo(const socksAddress& a, std::ostream* os) {
  *os << '"' << a.address << '"';
}

class LoopbackOnly : public ::testing::TestWithParam<socksAddress> {};

TEST_P(LoopbackOnly, AcceptsLoopbackHostsAndRefusesOthersWithTheirMessage) {
  auto got = mesh::loopbackOnly(GetParam().address);
  if (*GetParam().error == '\0') {
    EXPECT_TRUE(got) << got.error().message;
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(Socks, LoopbackOnly, ::testing::ValuesIn(kAddresses));

}  // namespace
