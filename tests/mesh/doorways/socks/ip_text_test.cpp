// Text forms of the addresses a client names by address type 1 or 4.
#include <gtest/gtest.h>

#include "mesh/doorways/socks/ip_text.h"

namespace {

using mesh::socks::ipv6Bytes;

struct v6Form {
  ipv6Bytes bytes;
  const char* text;
};

const v6Form kForms[] = {
    {{}, "::"},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
    {{0, 1}, "1::"},
    {{0xfd, 0x5e, 0x1c, 0x2b, 0x9a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, "fd5e:1c2b:9a00::7"},
    {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},
    {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:1:1:1:1"},
    {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, "2001:db8:0:0:1::"},
    {{0xAB, 0xCD, 0, 0x0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, "abcd:f::ffff"},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 100, 64, 0, 7}, "100.64.0.7"},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 64, 0, 7}, "::6440:7"},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 1, 2, 3, 4}, "::ffff:0:102:304"},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 1, 2, 3, 4}, "::fffe:102:304"},
};

void PrintTo(const v6Form& f, std::ostream* os) {
  *os << f.text;
}

class Ipv6Text : public ::testing::TestWithParam<v6Form> {};

TEST_P(Ipv6Text, IsTheShortenedFormWithMappedAddressesAsIpv4) {
  EXPECT_EQ(mesh::socks::ipv6Text(GetParam().bytes), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Socks, Ipv6Text, ::testing::ValuesIn(kForms));

TEST(Socks, Ipv4TextIsDottedDecimalWithoutLeadingZeros) {
  mesh::socks::ipv4Bytes a{10, 0, 255, 7};
  EXPECT_EQ(mesh::socks::ipv4Text(a), "10.0.255.7");
}

}  // namespace
