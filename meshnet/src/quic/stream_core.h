// The state of one mesh stream (one bidirectional QUIC stream), shared by
// the threads that use it as a Conn and by the event loop that moves its
// bytes.
//
// Users block on the condition variable; the loop wakes them when bytes,
// acknowledgements, an end or an error arrive. Users never touch QUIC: they
// fill and drain the buffers under mu and hand the stream to the loop
// through the inbox. Sent bytes stay in txq until the peer acknowledges
// them (QUIC does not copy them); the loop alone removes them. A chunk of
// txq never moves once made, so a socket's bytes are read straight into the
// free end of the last one while QUIC still sends from its first bytes.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chunk_pool.h"
#include "inbox.h"
#include "meshnet/limit.h"
#include "meshproto/result.h"
#include "peer_stats.h"

namespace meshnet::quic {

class Session;

// Bytes a writer may have in flight or queued before it waits.
inline constexpr std::size_t kSendBuffer = 8u << 20;

struct StreamCore : std::enable_shared_from_this<StreamCore> {
  using Clock = std::chrono::steady_clock;
  explicit StreamCore(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
  ~StreamCore();  // no longer counted among the peer's open streams
  StreamCore(const StreamCore&) = delete;
  StreamCore& operator=(const StreamCore&) = delete;

  // The user's side; limit (may be null) bounds the wait as well as the
  // deadlines.
  meshproto::Result<std::size_t> read(std::span<std::byte> buf, const Limit* limit);
  meshproto::Result<> write(std::span<const std::byte> buf, const Limit* limit);
  meshproto::Result<std::string> readLine(const Limit& limit, std::size_t maxLen);
  meshproto::Result<> closeWrite();
  // Ends the stream: the bytes written so far still go out and end with FIN,
  // unless unread bytes were left, which aborts both directions (as TCP
  // does). Idempotent.
  void close();
  // RESET_STREAM and STOP_SENDING.
  void abort();
  void setDeadline(bool forRead, Clock::time_point t);
  void setStats(std::shared_ptr<PeerStats> s);

  // The loop's side.
  void deliver(std::span<const std::uint8_t> data, bool fin);
  void acked(std::uint64_t upTo);
  // Breaks the stream: later reads and writes fail with why.
  void breakWith(const std::string& why);
  // The next bytes to hand to QUIC from the send cursor; false when nothing
  // (no bytes and no FIN) waits.
  struct Pending {
    iovec iov[16];
    std::size_t count = 0;
    std::size_t bytes = 0;
    bool fin = false;  // the FIN may go with these bytes
  };
  bool pendingSend(Pending& out);
  void sent(std::size_t bytes, bool finToo);
  // When the peer never heard of the stream (nothing came from it and none
  // of the bytes was acknowledged), the send cursor goes back to the start,
  // for another session; false otherwise.
  bool rewindUnheard();
  // Bytes read since the last call (flow-control credit to give back).
  std::uint64_t takeCredit();
  bool abortWanted();
  bool finishedForUser();  // both directions done or broken: nothing more to do
  bool readEndWanted();    // closed by the user before the peer's FIN came

  // The loop's own use of a stream (a socket bridged to it, a dial that
  // waits for its answer): calls that never wait.
  // Takes as much of buf as the send buffer has room for (0 when full).
  meshproto::Result<std::size_t> offer(std::span<const std::byte> buf);
  // Where the next bytes to send may be put in place (the free end of the
  // last chunk, or a new chunk), at most the room left; empty when the send
  // buffer is full (or far enough ahead of the bytes gone to QUIC), an
  // error once the sending direction is over. appended then tells how many
  // were put there (0 gives a new, unused chunk back).
  // One producer at a time (the loop's bridge), and nothing else between.
  meshproto::Result<std::span<std::byte>> appendSpace();
  void appended(std::size_t n);
  // The received bytes held now, as up to `max` pieces; `end` tells whether
  // the peer's FIN (or an error) follows them.
  struct Held {
    std::size_t count = 0;
    std::size_t bytes = 0;
    bool fin = false;
    std::string error;
  };
  Held peekReceived(iovec* out, std::size_t max);
  // Drops n received bytes (they were passed on), giving their credit back.
  void consumeReceived(std::size_t n);
  // A whole line from the received bytes, when one is there; an error when
  // the stream ended or broke before one.
  std::optional<meshproto::Result<std::string>> takeLine(std::size_t maxLen);
  // Runs on the loop after deliver, acked and breakWith, with no lock held;
  // set and cleared on the loop only.
  std::function<void()> onLoopEvent;

  // The inbox of the loop that carries the stream.
  const std::shared_ptr<Inbox>& inbox() const { return inbox_; }

  Session* owner = nullptr;    // loop only: the session that carries it
  std::int64_t id = -1;        // the QUIC stream ID; -1 until opened (loop only)
  bool queuedForSend = false;  // loop only
  bool blocked = false;        // loop only: waits for stream credit
  bool incoming = false;       // loop only: opened by the peer
  bool answered = false;       // loop only: the request line was handled
  std::string requestLine;     // loop only: the request as it arrives

 private:
  void notifyLocked();
  void loopEvent();
  std::size_t takeBytesLocked(std::size_t n);
  meshproto::Result<std::size_t> sendRoomLocked() const;
  void noteSentLocked(std::size_t n);
  void wakeLoop();
  meshproto::Result<> waitLocked(std::unique_lock<std::mutex>& lock, bool forRead,
                                 const Limit* limit, const std::function<bool()>& ready);

  std::shared_ptr<Inbox> inbox_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::uint64_t gen_ = 0;
  int waiters_ = 0;  // threads in waitLocked
  std::shared_ptr<PeerStats> stats_;
  Clock::time_point deadline_[2] = {Clock::time_point::max(), Clock::time_point::max()};
  // receiving
  std::deque<Chunk> rxq_;
  std::size_t rxHead_ = 0;  // read position in rxq_.front()
  std::size_t rxBytes_ = 0;
  bool rxFin_ = false;
  std::uint64_t credit_ = 0;
  // sending
  std::deque<Chunk> txq_;
  std::uint64_t txBase_ = 0;               // stream offset of txq_.front()[0]
  std::uint64_t txEnd_ = 0;                // offset after the last byte written
  std::uint64_t txSent_ = 0;               // offset handed to QUIC
  std::size_t sendIdx_ = 0, sendOff_ = 0;  // cursor of txSent_ in txq_
  bool finWanted_ = false, finSent_ = false;
  // appendSpace held back for the read-ahead: the sent that makes room runs
  // onLoopEvent as well.
  bool readAheadFull_ = false;
  bool heard_ = false;  // bytes or acknowledgements came from the peer
  // ends
  std::string error_;
  bool userClosed_ = false;
  bool abort_ = false;
  bool wokeLoop_ = false;
};

}  // namespace meshnet::quic
