// The local socket's request line on any byte stream: serveLocalConn must
// answer with one of the protocol's reply forms (or nothing), never crash,
// and close the connection.
//
// Input: one control byte, then the client's bytes. The control byte's low
// four bits give the size of each read (0: as much as asked); bit 4 makes the
// status reading fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "mesh/base/text_forms.h"
#include "mesh/serve/serve_local.h"

namespace {

// What was written to a bytesConn, and whether it was closed; outlives it.
struct record {
  std::string written;
  bool closed = false;
};

// A connection made of fixed bytes; records what is written to it.
class bytesConn : public meshnet::Conn {
 public:
  bytesConn(std::string data, std::size_t chunk, std::shared_ptr<record> rec)
      : rec_(std::move(rec)), data_(std::move(data)), chunk_(chunk) {}

  meshproto::Result<std::size_t> read(std::span<std::byte> buf) override {
    std::size_t n = std::min(buf.size(), data_.size() - at_);
    if (chunk_ != 0) n = std::min(n, chunk_);
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }
  meshproto::Result<> write(std::span<const std::byte> buf) override {
    if (rec_->closed) std::abort();  // written after close
    rec_->written.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return {};
  }
  meshproto::Result<> closeWrite() override { return {}; }
  void close() override { rec_->closed = true; }
  std::string localAddr() const override { return "mesh.sock"; }
  std::string remoteAddr() const override { return ""; }
  void setReadDeadline(std::chrono::steady_clock::time_point) override {}
  void setWriteDeadline(std::chrono::steady_clock::time_point) override {}

 private:
  std::shared_ptr<record> rec_;
  std::string data_;
  std::size_t at_ = 0;
  std::size_t chunk_;
};

bool startsWith(const std::string& s, const char* p) {
  return s.rfind(p, 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] & 0x0F;
  const bool statusFails = (data[0] & 0x10) != 0;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  mesh::LocalMesh m;
  m.status = [&](const meshnet::Limit&) -> meshproto::Result<std::string> {
    if (statusFails) return meshproto::fail("status: \"unavailable\"\n");
    return std::string("{\n  \"version\": \"0.2.0\"\n}\n");
  };
  m.resolve = [](const meshnet::Limit&, const std::string& name) -> meshproto::Result<std::string> {
    if (mesh::isIPLiteral(name)) return name;
    if (name == "peer") return std::string("100.64.0.2");
    return meshproto::fail("no computer named " + mesh::quote(name) + " on this network");
  };
  m.dial = [](const meshnet::Limit&,
              const std::string& addr) -> meshproto::Result<meshnet::ConnPtr> {
    if (addr == "100.64.0.2:22")
      return meshnet::ConnPtr(
          std::make_unique<bytesConn>("SSH-2.0\n", 0, std::make_shared<record>()));
    return meshproto::fail("dial tcp " + addr + ": connection refused");
  };

  auto rec = std::make_shared<record>();
  std::stop_source never;
  {
    // A dialled connection is carried by the pool's workers; its end waits
    // for them.
    mesh::WorkerPool copiers({"fuzz", 2, std::chrono::seconds(1), 0});
    mesh::serveLocalConn(std::make_unique<bytesConn>(input, chunk, rec), m, never.get_token(),
                         copiers);
  }
  if (!rec->closed) std::abort();
  const std::string& w = rec->written;
  bool known = w.empty() || startsWith(w, "{\n") || startsWith(w, "{\"error\":") ||
               startsWith(w, "ERR ") || startsWith(w, "OK\n");
  if (!known || (!startsWith(w, "OK\n") && !w.empty() && w.back() != '\n')) std::abort();
  // The request word is what the reply for an unknown word quotes.
  if (startsWith(w, "ERR unknown ")) {
    auto req = mesh::parseRequest(input.substr(0, input.find('\n') + 1));
    if (w != "ERR unknown " + mesh::quote(req.word) + "\n") std::abort();
  }
  return 0;
}
