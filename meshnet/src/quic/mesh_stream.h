// A mesh stream as the library hands it out: the Conn interface over one
// QUIC stream's shared state (stream_core.h), with its mesh addresses.
#pragma once

#include <memory>
#include <string>

#include "meshnet/conn.h"
#include "stream_core.h"

namespace meshnet::quic {

class MeshStream final : public Conn {
 public:
  MeshStream(std::shared_ptr<StreamCore> core, std::string local, std::string remote)
      : core_(std::move(core)), local_(std::move(local)), remote_(std::move(remote)) {}
  ~MeshStream() override { core_->close(); }

  meshproto::Result<std::size_t> read(std::span<std::byte> buf) override {
    return core_->read(buf, nullptr);
  }
  meshproto::Result<> write(std::span<const std::byte> buf) override {
    return core_->write(buf, nullptr);
  }
  meshproto::Result<> closeWrite() override { return core_->closeWrite(); }
  void close() override { core_->close(); }
  const std::shared_ptr<StreamCore>& core() const { return core_; }
  std::string localAddr() const override { return local_; }
  std::string remoteAddr() const override { return remote_; }
  void setReadDeadline(std::chrono::steady_clock::time_point t) override {
    core_->setDeadline(true, t);
  }
  void setWriteDeadline(std::chrono::steady_clock::time_point t) override {
    core_->setDeadline(false, t);
  }

 private:
  std::shared_ptr<StreamCore> core_;
  std::string local_, remote_;
};

}  // namespace meshnet::quic
