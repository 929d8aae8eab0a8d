#include "mesh/serve/buf_conn.h"

#include <algorithm>
#include <cstring>

#include "mesh/serve/socket_conn.h"

namespace mesh {

namespace {

class BufConn final : public PollableConn {
 public:
  BufConn(std::string buffered, meshnet::Conn& c) : held_(std::move(buffered)), conn_(c) {}
  BufConn(std::string buffered, meshnet::ConnPtr owned)
      : held_(std::move(buffered)), owned_(std::move(owned)), conn_(*owned_) {}

  meshproto::Result<std::size_t> read(std::span<std::byte> buf) override {
    if (next_ < held_.size()) {
      std::size_t n = std::min(buf.size(), held_.size() - next_);
      std::memcpy(buf.data(), held_.data() + next_, n);
      next_ += n;
      if (next_ == held_.size()) {
        std::string().swap(held_);  // gives the memory back
        next_ = 0;
      }
      return n;
    }
    return conn_.read(buf);
  }
  meshproto::Result<> write(std::span<const std::byte> buf) override { return conn_.write(buf); }
  meshproto::Result<> closeWrite() override {
    if (dynamic_cast<PollableConn*>(&conn_) == nullptr) return {};
    return conn_.closeWrite();
  }
  void close() override { conn_.close(); }
  std::string localAddr() const override { return conn_.localAddr(); }
  std::string remoteAddr() const override { return conn_.remoteAddr(); }
  void setReadDeadline(std::chrono::steady_clock::time_point t) override {
    conn_.setReadDeadline(t);
  }
  void setWriteDeadline(std::chrono::steady_clock::time_point t) override {
    conn_.setWriteDeadline(t);
  }
  bool canWait() const override {
    auto* p = dynamic_cast<const PollableConn*>(&conn_);
    return p != nullptr && p->canWait();
  }
  bool waitReadable(int timeoutMs) override {
    if (next_ < held_.size()) return true;
    auto* p = dynamic_cast<PollableConn*>(&conn_);
    return p == nullptr || p->waitReadable(timeoutMs);
  }

 private:
  std::string held_;
  std::size_t next_ = 0;
  meshnet::ConnPtr owned_;
  meshnet::Conn& conn_;
};

}  // namespace

meshnet::ConnPtr bufConn(std::string buffered, meshnet::Conn& c) {
  return std::make_unique<BufConn>(std::move(buffered), c);
}

meshnet::ConnPtr bufConn(std::string buffered, meshnet::ConnPtr c) {
  return std::make_unique<BufConn>(std::move(buffered), std::move(c));
}

}  // namespace mesh
