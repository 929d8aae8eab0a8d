#include "mesh/doorways/socks/socks_door.h"

#include <array>
#include <optional>
#include <vector>

#include "mesh/doorways/socks/ip_text.h"
#include "mesh/doorways/socks/socks_request.h"
#include "mesh/serve/resolve.h"
#include "mesh/serve/socket_conn.h"
#include "mesh/serve/standard_log.h"
#include "meshnet/node.h"

namespace mesh {

namespace {

std::string text(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

unsigned char at(const std::string& s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// The handshake as a walk over the fields of the greeting and the request,
// each a fixed number of bytes once the ones before it are known, so that
// a client that ends in the middle hears the reader's words: "EOF" before
// a field's first byte, "unexpected EOF" inside one.
class SocksClient final : public meshnet::DoorClient {
 public:
  meshnet::DoorStep onBytes(std::string& in) override {
    using meshnet::DoorStep;
    if (!greeted_) {
      if (in.size() < 2) return {};
      if (at(in, 0) != 5)
        return refuse("", "not SOCKS5 (version " + std::to_string(at(in, 0)) + ")");
      const std::size_t n = at(in, 1);
      if (in.size() < 2 + n) return {};
      const bool noAuth = in.substr(2, n).find('\0') != std::string::npos;
      in.erase(0, 2 + n);
      if (!noAuth) {
        return refuse(std::string("\x05\xff", 2), "client offers no 'no authentication' method");
      }
      greeted_ = true;
      DoorStep st;
      st.reply = std::string("\x05\x00", 2);
      return st;
    }
    if (in.size() < 4) return {};
    const unsigned char command = at(in, 1);
    if (at(in, 0) != 5 || command != 1) {
      return refuse(text(socks::commandNotSupported),
                    "only CONNECT is supported (command " + std::to_string(command) + ")");
    }
    std::size_t addrLen = 0, addrAt = 4;
    switch (const unsigned char type = at(in, 3)) {
      case 1:
        addrLen = 4;
        break;
      case 3:
        if (in.size() < 5) return {};
        addrLen = at(in, 4);
        addrAt = 5;
        break;
      case 4:
        addrLen = 16;
        break;
      default:
        return refuse(text(socks::addressTypeNotSupported), "address type " + std::to_string(type));
    }
    if (in.size() < addrAt + addrLen + 2) return {};
    const std::string a = in.substr(addrAt, addrLen);
    switch (at(in, 3)) {
      case 1: {
        std::array<unsigned char, 4> b{};
        for (std::size_t i = 0; i < 4; ++i) b[i] = at(a, i);
        host_ = socks::ipv4Text(b);
        break;
      }
      case 4: {
        std::array<unsigned char, 16> b{};
        for (std::size_t i = 0; i < 16; ++i) b[i] = at(a, i);
        host_ = socks::ipv6Text(b);
        break;
      }
      default:
        host_ = a;
    }
    const std::size_t p = addrAt + addrLen;
    port_ = std::to_string(unsigned{at(in, p)} << 8 | at(in, p + 1));
    in.erase(0, p + 2);
    DoorStep st;
    st.kind = DoorStep::kDial;
    st.host = host_;
    st.port = port_;
    return st;
  }

  std::string onEnd(const std::string& in, const std::string& why) override {
    if (why != "EOF") return "vesk-mesh socks: " + why;
    return "vesk-mesh socks: " + endWord(in);
  }

  meshnet::DoorStep onDialed(const meshproto::Result<>& dialled) override {
    meshnet::DoorStep st;
    if (dialled) {
      st.kind = meshnet::DoorStep::kCarry;
      st.reply = text(socks::succeeded);
      return st;
    }
    st.kind = meshnet::DoorStep::kClose;
    st.reply = text(socks::hostUnreachable);
    st.log = "vesk-mesh socks: " + host_ + ":" + port_ + ": " + dialled.error().message;
    return st;
  }

 private:
  static meshnet::DoorStep refuse(std::string reply, const std::string& why) {
    meshnet::DoorStep st;
    st.kind = meshnet::DoorStep::kClose;
    st.reply = std::move(reply);
    st.log = "vesk-mesh socks: " + why;
    return st;
  }

  // Where the unparsed bytes end among the fields still to come.
  std::string endWord(const std::string& in) const {
    std::vector<std::size_t> fields;
    if (!greeted_) {
      fields.push_back(2);
      if (in.size() >= 2) fields.push_back(at(in, 1));
    } else {
      fields.push_back(4);
      if (in.size() >= 4) {
        if (at(in, 3) == 3) {
          fields.push_back(1);
          if (in.size() >= 5) fields.push_back(at(in, 4));
        } else {
          fields.push_back(at(in, 3) == 1 ? 4 : 16);
        }
        fields.push_back(2);
      }
    }
    std::size_t left = in.size();
    for (std::size_t f : fields) {
      if (left < f) return left == 0 ? "EOF" : "unexpected EOF";
      left -= f;
    }
    return "EOF";
  }

  bool greeted_ = false;
  std::string host_, port_;
};

}  // namespace

std::unique_ptr<meshnet::DoorClient> socksClient() {
  return std::make_unique<SocksClient>();
}

meshproto::Result<> serveSocksOnLoop(std::shared_ptr<meshnet::Node> node,
                                     meshnet::Listener& listener, SocksSettings settings) {
  int fd = releaseListener(listener);
  if (fd < 0) return meshproto::fail("the doorway's listener is not a socket of this computer");
  meshnet::DoorSettings d;
  d.handshake = settings.handshake;
  d.dial = settings.dial;
  d.log = settings.log ? settings.log : LogFunc(logLine);
  d.newClient = [] { return socksClient(); };
  d.address = doorTargetResolver(node);
  return node->serveDoor(fd, std::move(d));
}

}  // namespace mesh
