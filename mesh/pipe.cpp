#include "mesh/pipe.h"

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <span>

#include "mesh/socket_conn.h"
#include "mesh/task.h"

namespace mesh {

namespace {

// Copying threads run at a lower priority than the rest of the process, so
// that status readings, dials and accepting stay quick while bulk data
// saturates the processors.
constexpr int kCopyNiceness = 10;

void yieldToControlWork() {
  errno = 0;
  int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (errno == 0 && now < kCopyNiceness) {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kCopyNiceness);
  }
}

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
  yieldToControlWork();
  if (auto* p = dynamic_cast<PollableConn*>(&src); p != nullptr && p->canWait()) {
    copyPollable(*p, dst);
  } else {
    copyBlocking(src, dst);
  }
  (void)dst.closeWrite();
}

void pipe(meshnet::Conn& a, meshnet::Conn& b) {
  Task back = startTask([&] { copyDirection(b, a); });
  if (!back) {
    // No second thread: carry nothing rather than half a connection.
    (void)a.closeWrite();
    (void)b.closeWrite();
    return;
  }
  copyDirection(a, b);
  back.join();
}

}  // namespace mesh
