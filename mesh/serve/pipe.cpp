#include "mesh/serve/pipe.h"

#include <array>
#include <atomic>
#include <memory>
#include <span>

#include "mesh/serve/socket_conn.h"

namespace mesh {

namespace {

// Reads below this size count as "the source has drained for now".
constexpr std::size_t kSmallBuffer = 4 << 10;

using Buffer = std::unique_ptr<std::byte[]>;

Buffer takeBuffer() {
  return std::make_unique_for_overwrite<std::byte[]>(kCopyBuffer);
}

// Reads one chunk and writes it on; false when the direction has ended.
bool moveChunk(meshnet::Conn& src, meshnet::Conn& dst, std::span<std::byte> buf, std::size_t& got) {
  auto n = src.read(buf);
  if (!n || *n == 0) return false;
  got = *n;
  return dst.write(buf.first(*n)).has_value();
}

void copyPollable(PollableConn& src, meshnet::Conn& dst) {
  Buffer big;
  for (;;) {
    if (!big) {
      src.waitReadable(-1);
      big = takeBuffer();
    }
    std::size_t got = 0;
    if (!moveChunk(src, dst, std::span(big.get(), kCopyBuffer), got)) return;
    // A short read means the source has drained; keep the buffer only when
    // more is waiting already.
    if (got < kCopyBuffer && !src.waitReadable(0)) big.reset();
  }
}

void copyBlocking(meshnet::Conn& src, meshnet::Conn& dst) {
  std::array<std::byte, kSmallBuffer> small;
  Buffer big;
  for (;;) {
    std::size_t got = 0;
    if (!big) {
      if (!moveChunk(src, dst, small, got)) return;
      if (got == small.size()) big = takeBuffer();
      continue;
    }
    if (!moveChunk(src, dst, std::span(big.get(), kCopyBuffer), got)) return;
    if (got < kSmallBuffer) big.reset();
  }
}

}  // namespace

void copyDirection(meshnet::Conn& src, meshnet::Conn& dst) {
  if (auto* p = dynamic_cast<PollableConn*>(&src); p != nullptr && p->canWait()) {
    copyPollable(*p, dst);
  } else {
    copyBlocking(src, dst);
  }
  (void)dst.closeWrite();
}

namespace {

// The two connections of one carry() and what ends it; the last direction
// to end finishes it.
struct Carried {
  meshnet::ConnPtr a, b;
  std::move_only_function<void()> done;
  std::atomic<int> running{2};

  void finish() {
    if (done) done();
    b->close();
    a->close();
  }
  void directionEnded() {
    if (running.fetch_sub(1, std::memory_order_acq_rel) == 1) finish();
  }
};

}  // namespace

bool carry(meshnet::ConnPtr a, meshnet::ConnPtr b, std::move_only_function<void()> done,
           WorkerPool& pool) {
  auto c = std::make_shared<Carried>(std::move(a), std::move(b), std::move(done));
  bool started = pool.runPair(
      [c] {
        copyDirection(*c->a, *c->b);
        c->directionEnded();
      },
      [c] {
        copyDirection(*c->b, *c->a);
        c->directionEnded();
      });
  if (!started) c->finish();
  return started;
}

}  // namespace mesh
