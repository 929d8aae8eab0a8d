// The doorway's SOCKS5 handshake on any byte stream: socksRequest must end
// with a request or an error, never crash, and write only the replies that
// its contract allows.
//
// Input: one control byte, then the client's bytes. The control byte's low
// four bits give the size of each read (0: as much as asked), bit 4 makes
// every write fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mesh/doorways/socks/buf_reader.h"
#include "mesh/doorways/socks/socks_request.h"

namespace {

// A client connection made of the fuzzer's bytes; records what is written.
class bytesConn : public meshnet::Conn {
 public:
  bytesConn(const std::uint8_t* data, std::size_t size, std::size_t chunk, bool failWrites)
      : data_(data), size_(size), chunk_(chunk), failWrites_(failWrites) {}

  meshproto::Result<std::size_t> read(std::span<std::byte> buf) override {
    std::size_t n = std::min(buf.size(), size_ - at_);
    if (chunk_ != 0) n = std::min(n, chunk_);
    std::memcpy(buf.data(), data_ + at_, n);
    at_ += n;
    return n;
  }
  meshproto::Result<> write(std::span<const std::byte> buf) override {
    if (failWrites_) return meshproto::fail("write: broken pipe");
    written.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return {};
  }
  meshproto::Result<> closeWrite() override { return {}; }
  void close() override {}
  std::string localAddr() const override { return "127.0.0.1:1080"; }
  std::string remoteAddr() const override { return "127.0.0.1:40000"; }
  void setReadDeadline(std::chrono::steady_clock::time_point) override {}
  void setWriteDeadline(std::chrono::steady_clock::time_point) override {}

  std::string written;

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  std::size_t chunk_;
  bool failWrites_;
};

std::string asText(const mesh::socks::reply& r) {
  return std::string(reinterpret_cast<const char*>(r.data()), r.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  bytesConn c(data + 1, size - 1, data[0] & 0x0f, (data[0] & 0x10) != 0);
  mesh::socks::bufReader r(c);
  auto got = mesh::socksRequest(r, c);

  const std::string chosen("\x05\x00", 2);
  if (got) {
    // Only the method reply has gone out; the port is a decimal 0..65535.
    if (c.written != chosen) std::abort();
    if (got->port.empty() || got->port.size() > 5 || std::stoul(got->port) > 65535) std::abort();
    if (got->host.size() > 255) std::abort();
    return 0;
  }
  if (got.error().message.empty()) std::abort();
  const std::string allowed[] = {
      "",
      std::string("\x05\xff", 2),
      chosen,
      chosen + asText(mesh::socks::commandNotSupported),
      chosen + asText(mesh::socks::addressTypeNotSupported),
  };
  for (const auto& a : allowed)
    if (c.written == a) return 0;
  std::abort();
}
