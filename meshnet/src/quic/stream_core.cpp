#include "stream_core.h"

#include <algorithm>
#include <cstring>

namespace meshnet::quic {

namespace {

constexpr char kClosedMsg[] = "use of closed network connection";
constexpr std::size_t kMaxChunk = 256u << 10;
// A socket's bytes are read into chunks of kChunkSize; a free end smaller
// than this is left and a new chunk taken, so that reads stay large.
constexpr std::size_t kMinAppend = 4u << 10;
// A socket is read at most this far ahead of what went to QUIC, so that its
// bytes are still in the processor's cache when they are encrypted; the
// rest waits in the socket.
constexpr std::uint64_t kReadAhead = 256u << 10;
// Credit goes back to the peer once this much was read (or the buffer ran dry).
constexpr std::uint64_t kCreditStep = 64u << 10;

}  // namespace

// Call with mu_ held after changing state a waiter tests. Without the step of gen_, a woken thread
// would take the wake for a spurious one and sleep on.
void StreamCore::notifyLocked() {
  ++gen_;
  if (waiters_ > 0) cv_.notify_all();
}

void StreamCore::wakeLoop() {
  // Under mu_: one wake at a time is enough, the loop looks at everything.
  if (wokeLoop_) return;
  wokeLoop_ = true;
  inbox_->wakeStream(shared_from_this());
}

meshproto::Result<> StreamCore::waitLocked(std::unique_lock<std::mutex>& lock, bool forRead,
                                           const Limit* limit, const std::function<bool()>& ready) {
  std::stop_token never;
  const std::stop_token& stop = limit ? limit->stop : never;
  for (;;) {
    if (ready()) return {};
    if (userClosed_) return meshproto::fail(kClosedMsg);
    if (stop.stop_requested()) return meshproto::fail("operation canceled");
    auto dl = deadline_[forRead ? 0 : 1];
    if (limit) dl = std::min(dl, limit->deadline);
    if (Clock::now() >= dl) return meshproto::fail("i/o timeout");
    const std::uint64_t seen = gen_;
    auto changed = [&] { return gen_ != seen; };
    ++waiters_;
    if (dl == Clock::time_point::max()) {
      cv_.wait(lock, stop, changed);
    } else {
      cv_.wait_until(lock, stop, dl, changed);
    }
    --waiters_;
  }
}

meshproto::Result<std::size_t> StreamCore::read(std::span<std::byte> buf, const Limit* limit) {
  std::unique_lock lock(mu_);
  if (buf.empty()) return 0;
  auto w = waitLocked(lock, true, limit, [&] { return rxBytes_ > 0 || rxFin_ || !error_.empty(); });
  if (!w) return std::unexpected(w.error());
  if (rxBytes_ == 0) {
    if (rxFin_) return 0;
    return meshproto::fail("read: " + error_);
  }
  std::size_t got = 0;
  while (got < buf.size() && !rxq_.empty()) {
    auto& front = rxq_.front();
    std::size_t n = std::min(buf.size() - got, front.size - rxHead_);
    std::memcpy(buf.data() + got, front.data.get() + rxHead_, n);
    got += n;
    rxHead_ += n;
    if (rxHead_ == front.size) {
      rxq_.pop_front();
      rxHead_ = 0;
    }
  }
  rxBytes_ -= got;
  credit_ += got;
  // The windows are megabytes: credit goes back in steps, not per read.
  if (credit_ >= kCreditStep) wakeLoop();
  return got;
}

meshproto::Result<std::string> StreamCore::readLine(const Limit& limit, std::size_t maxLen) {
  std::string line;
  for (;;) {
    std::unique_lock lock(mu_);
    auto w =
        waitLocked(lock, true, &limit, [&] { return rxBytes_ > 0 || rxFin_ || !error_.empty(); });
    if (!w) return std::unexpected(w.error());
    if (rxBytes_ == 0) {
      if (!error_.empty()) return meshproto::fail(error_);
      return meshproto::fail("stream ended before a full line");
    }
    // Takes bytes up to and including the line feed, leaving what follows.
    std::size_t took = 0;
    bool ended = false;
    while (!rxq_.empty() && !ended) {
      auto& front = rxq_.front();
      while (rxHead_ < front.size) {
        char c = static_cast<char>(front.data[rxHead_++]);
        ++took;
        if (c == '\n') {
          ended = true;
          break;
        }
        if (line.size() >= maxLen) return meshproto::fail("line too long");
        line.push_back(c);
      }
      if (rxHead_ == front.size) {
        rxq_.pop_front();
        rxHead_ = 0;
      }
    }
    rxBytes_ -= took;
    credit_ += took;
    wakeLoop();
    if (ended) return line;
  }
}

meshproto::Result<> StreamCore::write(std::span<const std::byte> buf, const Limit* limit) {
  std::size_t off = 0;
  std::unique_lock lock(mu_);
  while (off < buf.size()) {
    auto w = waitLocked(lock, false, limit, [&] {
      return !error_.empty() || finWanted_ || txEnd_ - txBase_ < kSendBuffer;
    });
    if (!w) return w;
    if (!error_.empty()) return meshproto::fail("write: " + error_);
    if (finWanted_) return meshproto::fail("write after close of the sending direction");
    std::size_t room = kSendBuffer - static_cast<std::size_t>(txEnd_ - txBase_);
    std::size_t n = std::min({buf.size() - off, room, kMaxChunk});
    auto c = newChunk(n);
    std::memcpy(c.data.get(), buf.data() + off, n);
    c.size = n;
    txq_.push_back(std::move(c));
    txEnd_ += n;
    off += n;
    wakeLoop();
  }
  if (stats_ && !buf.empty()) {
    stats_->noteWrite();
    stats_->bytesSent.fetch_add(buf.size(), std::memory_order_relaxed);
  }
  return {};
}

meshproto::Result<> StreamCore::closeWrite() {
  std::lock_guard lock(mu_);
  if (userClosed_) return meshproto::fail(kClosedMsg);
  if (!error_.empty()) return meshproto::fail("close write: " + error_);
  if (finWanted_) return {};
  finWanted_ = true;
  wakeLoop();
  return {};
}

void StreamCore::close() {
  std::lock_guard lock(mu_);
  if (userClosed_) return;
  userClosed_ = true;
  if (rxBytes_ > 0) abort_ = true;  // unread bytes: abort, as TCP does
  finWanted_ = true;
  // The discarded bytes count as read, or the peer's flow-control window would stay smaller by
  // that amount.
  credit_ += rxBytes_;
  rxq_.clear();
  rxHead_ = 0;
  rxBytes_ = 0;
  notifyLocked();
  if (error_.empty()) wakeLoop();
}

void StreamCore::abort() {
  std::lock_guard lock(mu_);
  abort_ = true;
  userClosed_ = true;
  notifyLocked();
  if (error_.empty()) wakeLoop();
}

void StreamCore::setDeadline(bool forRead, Clock::time_point t) {
  std::lock_guard lock(mu_);
  // The notify below makes a thread already asleep compute its wait again from the new deadline,
  // be it earlier or later.
  deadline_[forRead ? 0 : 1] = t;
  notifyLocked();
}

void StreamCore::setStats(std::shared_ptr<PeerStats> s) {
  std::lock_guard lock(mu_);
  if (stats_) stats_->streamsOpen.fetch_sub(1, std::memory_order_relaxed);
  stats_ = std::move(s);
  if (stats_) stats_->streamsOpen.fetch_add(1, std::memory_order_relaxed);
}

StreamCore::~StreamCore() {
  if (stats_) stats_->streamsOpen.fetch_sub(1, std::memory_order_relaxed);
}

void StreamCore::loopEvent() {
  if (onLoopEvent) {
    // The handler may clear itself: it runs from a copy.
    auto fn = onLoopEvent;
    fn();
  }
}

void StreamCore::deliver(std::span<const std::uint8_t> data, bool fin) {
  {
    std::lock_guard lock(mu_);
    heard_ = true;
    if (userClosed_) {
      credit_ += data.size();  // nobody reads: the credit goes straight back
    } else if (!data.empty()) {
      // Packets share chunks (one larger than a chunk gets its own): bulk
      // costs a chunk per dozen packets of a network path.
      if (rxq_.empty() || rxq_.back().room() < data.size()) {
        rxq_.push_back(newChunk(std::max(kRxChunkSize, data.size())));
      }
      auto& back = rxq_.back();
      std::memcpy(back.data.get() + back.size, data.data(), data.size());
      back.size += data.size();
      rxBytes_ += data.size();
    }
    if (stats_ && !data.empty()) {
      stats_->bytesReceived.fetch_add(data.size(), std::memory_order_relaxed);
    }
    if (fin) rxFin_ = true;
    notifyLocked();
  }
  loopEvent();
}

void StreamCore::acked(std::uint64_t upTo) {
  bool freed = false;
  {
    std::lock_guard lock(mu_);
    if (upTo > 0) heard_ = true;
    while (!txq_.empty()) {
      auto& front = txq_.front();
      if (txBase_ + front.size > upTo) break;
      if (sendIdx_ > 0) {
        --sendIdx_;
      } else if (front.size > 0 && sendOff_ == front.size) {
        sendOff_ = 0;  // the cursor's chunk (the last, not full) went out whole
      } else {
        break;
      }
      txBase_ += front.size;
      txq_.pop_front();
      freed = true;
    }
    if (freed) notifyLocked();
  }
  if (freed) loopEvent();
}

void StreamCore::breakWith(const std::string& why) {
  {
    std::lock_guard lock(mu_);
    if (error_.empty()) error_ = why;
    notifyLocked();
  }
  loopEvent();
}

meshproto::Result<std::size_t> StreamCore::sendRoomLocked() const {
  if (!error_.empty()) return meshproto::fail("write: " + error_);
  if (userClosed_) return meshproto::fail(kClosedMsg);
  if (finWanted_) return meshproto::fail("write after close of the sending direction");
  const std::size_t queued = static_cast<std::size_t>(txEnd_ - txBase_);
  return queued >= kSendBuffer ? 0 : kSendBuffer - queued;
}

void StreamCore::noteSentLocked(std::size_t n) {
  txEnd_ += n;
  if (stats_) {
    stats_->noteWrite();
    stats_->bytesSent.fetch_add(n, std::memory_order_relaxed);
  }
  wakeLoop();
}

meshproto::Result<std::size_t> StreamCore::offer(std::span<const std::byte> buf) {
  std::lock_guard lock(mu_);
  auto room = sendRoomLocked();
  if (!room) return room;
  if (*room == 0 || buf.empty()) return 0;
  const std::size_t n = std::min(buf.size(), *room);
  // Small pieces fill the free end of the last chunk first.
  std::size_t k = 0;
  if (!txq_.empty()) {
    auto& t = txq_.back();
    k = std::min(n, t.room());
    std::memcpy(t.data.get() + t.size, buf.data(), k);
    t.size += k;
  }
  if (k < n) {
    auto c = newChunk(n - k);
    std::memcpy(c.data.get(), buf.data() + k, n - k);
    c.size = n - k;
    txq_.push_back(std::move(c));
  }
  noteSentLocked(n);
  return n;
}

meshproto::Result<std::span<std::byte>> StreamCore::appendSpace() {
  std::lock_guard lock(mu_);
  auto room = sendRoomLocked();
  if (!room) return std::unexpected(room.error());
  if (*room == 0) return std::span<std::byte>();
  if (txEnd_ - txSent_ >= kReadAhead) {
    readAheadFull_ = true;
    return std::span<std::byte>();
  }
  if (!txq_.empty()) {
    auto& t = txq_.back();
    const std::size_t free = t.room();
    if (free >= kMinAppend || free >= *room) {
      return std::as_writable_bytes(std::span(t.data.get() + t.size, std::min(free, *room)));
    }
  }
  txq_.push_back(newChunk(std::min(kChunkSize, *room)));
  auto& t = txq_.back();
  return std::as_writable_bytes(std::span(t.data.get(), t.cap));
}

void StreamCore::appended(std::size_t n) {
  std::lock_guard lock(mu_);
  if (txq_.empty()) return;
  auto& t = txq_.back();
  if (n == 0) {
    // An unused new chunk goes: an idle socket keeps no buffer.
    if (t.size == 0) txq_.pop_back();
    return;
  }
  t.size += n;
  noteSentLocked(n);
}

StreamCore::Held StreamCore::peekReceived(iovec* out, std::size_t max) {
  std::lock_guard lock(mu_);
  Held h;
  std::size_t off = rxHead_;
  for (auto& c : rxq_) {
    if (h.count == max) break;
    out[h.count++] = {c.data.get() + off, c.size - off};
    h.bytes += c.size - off;
    off = 0;
  }
  h.fin = rxFin_ && h.count == rxq_.size();
  if (h.count == rxq_.size()) h.error = error_;
  return h;
}

std::size_t StreamCore::takeBytesLocked(std::size_t n) {
  std::size_t took = 0;
  while (took < n && !rxq_.empty()) {
    auto& front = rxq_.front();
    std::size_t k = std::min(n - took, front.size - rxHead_);
    took += k;
    rxHead_ += k;
    if (rxHead_ == front.size) {
      rxq_.pop_front();
      rxHead_ = 0;
    }
  }
  rxBytes_ -= took;
  credit_ += took;
  return took;
}

void StreamCore::consumeReceived(std::size_t n) {
  std::lock_guard lock(mu_);
  takeBytesLocked(n);
  if (credit_ >= kCreditStep || rxBytes_ == 0) wakeLoop();
}

std::optional<meshproto::Result<std::string>> StreamCore::takeLine(std::size_t maxLen) {
  std::lock_guard lock(mu_);
  std::string line;
  bool ended = false;
  std::size_t scanned = 0;
  std::size_t off = rxHead_;
  for (auto& c : rxq_) {
    for (std::size_t i = off; i < c.size; ++i) {
      ++scanned;
      if (c.data[i] == '\n') {
        ended = true;
        break;
      }
      if (line.size() >= maxLen) return meshproto::fail("line too long");
      line.push_back(static_cast<char>(c.data[i]));
    }
    off = 0;
    if (ended) break;
  }
  if (!ended) {
    if (!error_.empty()) return meshproto::fail(error_);
    if (rxFin_) return meshproto::fail("stream ended before a full line");
    return std::nullopt;
  }
  takeBytesLocked(scanned);
  wakeLoop();
  return line;
}

bool StreamCore::pendingSend(Pending& out) {
  std::lock_guard lock(mu_);
  out.count = 0;
  out.bytes = 0;
  out.fin = false;
  if (!error_.empty() || abort_) return false;
  std::size_t idx = sendIdx_, off = sendOff_;
  while (idx < txq_.size() && out.count < std::size(out.iov)) {
    auto& c = txq_[idx];
    if (c.size > off) {
      out.iov[out.count++] = {c.data.get() + off, c.size - off};
      out.bytes += c.size - off;
    }
    ++idx;
    off = 0;
  }
  out.fin = finWanted_ && !finSent_ && idx == txq_.size();
  return out.bytes > 0 || out.fin;
}

void StreamCore::sent(std::size_t bytes, bool finToo) {
  std::unique_lock lock(mu_);
  txSent_ += bytes;
  while (bytes > 0) {
    const auto& c = txq_[sendIdx_];
    std::size_t left = c.size - sendOff_;
    if (bytes < left) {
      sendOff_ += bytes;
      bytes = 0;
    } else {
      bytes -= left;
      // The cursor stays at the end of the last chunk while more bytes may
      // still be put there.
      if (sendIdx_ + 1 == txq_.size() && c.size < c.cap) {
        sendOff_ = c.size;
        break;
      }
      ++sendIdx_;
      sendOff_ = 0;
    }
  }
  if (finToo) finSent_ = true;
  if (readAheadFull_ && txEnd_ - txSent_ <= kReadAhead / 2) {
    readAheadFull_ = false;
    lock.unlock();
    loopEvent();  // the socket may be read again
  }
}

bool StreamCore::rewindUnheard() {
  std::lock_guard lock(mu_);
  if (heard_ || txBase_ != 0 || !error_.empty() || abort_) return false;
  txSent_ = 0;
  sendIdx_ = 0;
  sendOff_ = 0;
  finSent_ = false;
  return true;
}

std::uint64_t StreamCore::takeCredit() {
  std::lock_guard lock(mu_);
  // From here on a change asks for a new wake. One made before this call gets none of its own, so
  // the loop should look at the stream's other state after it, not before.
  wokeLoop_ = false;
  std::uint64_t c = credit_;
  credit_ = 0;
  return c;
}

bool StreamCore::readEndWanted() {
  std::lock_guard lock(mu_);
  return userClosed_ && !rxFin_;
}

bool StreamCore::abortWanted() {
  std::lock_guard lock(mu_);
  return abort_;
}

bool StreamCore::finishedForUser() {
  std::lock_guard lock(mu_);
  // A close alone is not enough: the FIN must have been handed over first, or queued bytes would
  // be lost with the stream.
  return userClosed_ && (finSent_ || abort_ || !error_.empty());
}

}  // namespace meshnet::quic
