// SOCKS5 byte strings and the table of refusals that both the in-process
// doorway and the doorway of a real `vesk-mesh up` are checked against.
#pragma once

#include <ostream>
#include <string>

#include "socks_support.h"

namespace socks_test {

inline const std::string kMethodOK = bytes({5, 0});

// The ten-byte reply with this code (bound address 0.0.0.0, port 0).
inline std::string reply(int code) {
  return bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0});
}

// A CONNECT request (no greeting) for host:port as address type 3.
inline std::string connectByName(const std::string& host, int port) {
  return bytes({5, 1, 0, 3, static_cast<int>(host.size())}) + host +
         bytes({port >> 8, port & 0xff});
}

// The greeting offering method 00 alone.
inline const std::string kGreeting = bytes({5, 1, 0});

struct refusal {
  const char* name;
  std::string sent;
  std::string answer;  // everything the client reads before the close
  std::string log;     // the doorway's log line
};

// Each client sends no more than the doorway reads before it refuses, so the
// close is an orderly end of stream rather than a reset.
inline const refusal kRefusals[] = {
    {"Socks4GreetingGetsNoReply", bytes({4, 1}), "", "vesk-mesh socks: not SOCKS5 (version 4)"},
    {"UsernamePasswordOnlyGetsNoAcceptableMethod", bytes({5, 1, 2}), bytes({5, 0xff}),
     "vesk-mesh socks: client offers no 'no authentication' method"},
    {"NoMethodsGetsNoAcceptableMethod", bytes({5, 0}), bytes({5, 0xff}),
     "vesk-mesh socks: client offers no 'no authentication' method"},
    {"BindIsNotSupported", bytes({5, 1, 0, 5, 2, 0, 1}), kMethodOK + reply(7),
     "vesk-mesh socks: only CONNECT is supported (command 2)"},
    {"UdpAssociateIsNotSupported", bytes({5, 2, 2, 0, 5, 3, 0, 1}), kMethodOK + reply(7),
     "vesk-mesh socks: only CONNECT is supported (command 3)"},
    {"RequestVersionOtherThan5IsRefusedAsCommand", bytes({5, 1, 0, 4, 1, 0, 1}),
     kMethodOK + reply(7), "vesk-mesh socks: only CONNECT is supported (command 1)"},
    {"UnknownAddressTypeIsNotSupported", bytes({5, 1, 0, 5, 1, 0, 2}), kMethodOK + reply(8),
     "vesk-mesh socks: address type 2"},
    {"AddressType255IsNotSupported", bytes({5, 1, 0, 5, 1, 0, 255}), kMethodOK + reply(8),
     "vesk-mesh socks: address type 255"},
    {"EndBeforeGreetingIsLogged", "", "", "vesk-mesh socks: EOF"},
    {"EndInsideGreetingIsLogged", bytes({5}), "", "vesk-mesh socks: unexpected EOF"},
    {"EndInsideMethodsIsLogged", bytes({5, 3, 0}), "", "vesk-mesh socks: unexpected EOF"},
    {"EndInsideAddressIsLogged", bytes({5, 1, 0, 5, 1, 0, 1, 127, 0}), kMethodOK,
     "vesk-mesh socks: unexpected EOF"},
    {"EndBeforePortIsLogged", bytes({5, 1, 0, 5, 1, 0, 3, 3, 'a', 'b', 'c'}), kMethodOK,
     "vesk-mesh socks: EOF"},
};

inline void PrintTo(const refusal& r, std::ostream* os) {
  *os << r.name;
}

template <typename T>
std::string caseName(const ::testing::TestParamInfo<T>& c) {
  return c.param.name;
}

}  // namespace socks_test
