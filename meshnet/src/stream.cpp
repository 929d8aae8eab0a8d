/*
 * Gives blocking reads and writes, with deadlines and cancellation, over a socket that is expected
 * to be non-blocking, with or without TLS. An operation tries its call first and, when that would
 * block, sleeps in waitFor, which polls the socket together with an eventfd that setDeadline and
 * close signal. readMu_ and writeMu_ let one reader and one writer run side by side. sslMu_ guards
 * the SSL they share and is not held while waiting. close sets closed_ before it asks for the
 * locks, so that blocked calls return and release them.
 */
#include "stream.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace meshnet {

namespace {

// The largest value, so that std::min with a real deadline picks the real one.
constexpr std::int64_t kNoDeadline = INT64_MAX;

std::int64_t toNs(std::chrono::steady_clock::time_point t) {
  if (t == std::chrono::steady_clock::time_point::max()) return kNoDeadline;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::int64_t nowNs() {
  return toNs(std::chrono::steady_clock::now());
}

const char* kClosedMsg = "use of closed network connection";

}  // namespace

// Takes over both the descriptor and the SSL; close frees them. A null ssl makes a plain stream.
Stream::Stream(net::Fd fd, SSL* ssl)
    : fd_(std::move(fd)), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), ssl_(ssl) {
  deadlineNs_[0].store(kNoDeadline);
  deadlineNs_[1].store(kNoDeadline);
}

Stream::~Stream() {
  close();
}

void Stream::setDeadline(Dir dir, std::chrono::steady_clock::time_point t) {
  // Stored before the signal, so that a waiter it wakes loads the new value. With nobody waiting
  // no signal is needed, as the next waitFor loads the deadline itself.
  deadlineNs_[dir].store(toNs(t));
  std::lock_guard lock(wakeMu_);
  pending_[dir] = true;
  if (waiting_[dir] && wake_.valid()) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  }
}

void Stream::setReadDeadline(std::chrono::steady_clock::time_point t) {
  setDeadline(kRead, t);
}
void Stream::setWriteDeadline(std::chrono::steady_clock::time_point t) {
  setDeadline(kWrite, t);
}

// One eventfd serves both directions, so a reader may drain a signal meant for the writer. If
// setWriteDeadline signals while both wait and the reader gets there first, its read zeroes the
// counter, but pending_[kWrite] is still true, so it signals again for the writer.
void Stream::takeWake(Dir dir) {
  std::lock_guard lock(wakeMu_);
  if (closed_.load()) return;  // left signalled, so that every waiter sees the close
  std::uint64_t v = 0;
  [[maybe_unused]] auto n = ::read(wake_.get(), &v, sizeof v);
  pending_[dir] = false;
  Dir other = dir == kRead ? kWrite : kRead;
  if (waiting_[other] && pending_[other]) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto m = ::write(wake_.get(), &one, sizeof one);
  }
}

// Succeeds once the socket reports anything, errors and hang-ups included; the caller repeats its
// call and learns which. dir chooses the deadline, not the event: a TLS read may wait for POLLOUT
// under the read deadline.
meshproto::Result<> Stream::waitFor(short events, Dir dir, const Limit* limit) {
  {
    // Marked before the deadline is loaded: a setDeadline that comes later signals the eventfd,
    // and one that came earlier is seen by the load.
    std::lock_guard lock(wakeMu_);
    waiting_[dir] = true;
    pending_[dir] = false;
  }
  struct Unmark {
    Stream* s;
    Dir d;
    ~Unmark() {
      std::lock_guard lock(s->wakeMu_);
      s->waiting_[d] = false;
    }
  } unmark{this, dir};
  for (;;) {
    if (closed_.load()) return meshproto::fail(kClosedMsg);
    if (limit && limit->stop.stop_requested()) return meshproto::fail("operation canceled");
    std::int64_t deadline = deadlineNs_[dir].load();
    if (limit) deadline = std::min(deadline, toNs(limit->deadline));
    std::int64_t now = nowNs();
    if (now >= deadline) return meshproto::fail("i/o timeout");
    int timeout = -1;
    if (deadline != kNoDeadline) {
      // Rounded up, so that poll does not wake just short of the deadline and spin: 2.5 ms left
      // waits 3 ms, 0.4 ms waits 1. The cap keeps the value within an int.
      timeout = static_cast<int>(std::min<std::int64_t>((deadline - now) / 1000000 + 1, 1 << 30));
    }
    // A stop request does not signal the eventfd, so the wait is cut into turns of at most 20 ms
    // to notice it.
    if (limit && limit->stop.stop_possible()) timeout = timeout < 0 ? 20 : std::min(timeout, 20);
    pollfd p[2] = {{fd_.get(), events, 0}, {wake_.get(), POLLIN, 0}};
    int r = ::poll(p, 2, timeout);
    if (r < 0 && errno != EINTR) return meshproto::fail("poll: " + net::errText(errno));
    // Neither a timeout nor an interrupted poll is decided here; the checks at the top of the loop
    // do that.
    if (r <= 0) continue;
    if (p[1].revents) takeWake(dir);
    if (p[0].revents) {
      if (closed_.load()) return meshproto::fail(kClosedMsg);
      return {};
    }
  }
}

meshproto::Error Stream::brokenError(int sslErr, int sysErrno, unsigned long tlsErr,
                                     const char* what) {
  // Checked first, so that a call that failed because of a close reports the close and not its
  // side effects.
  if (closed_.load()) return meshproto::Error{kClosedMsg};
  if (sslErr == SSL_ERROR_SYSCALL) {
    if (sysErrno == 0 || sysErrno == EAGAIN)
      return meshproto::Error{std::string(what) + ": unexpected EOF"};
    return meshproto::Error{std::string(what) + ": " + net::errText(sysErrno)};
  }
  // An end without close_notify can't be told from a cut connection, so it is an error, unlike the
  // clean end of SSL_ERROR_ZERO_RETURN.
  if (tlsErr != 0 && ERR_GET_REASON(tlsErr) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    return meshproto::Error{std::string(what) +
                            ": unexpected EOF (stream ended without close_notify)"};
  }
  if (tlsErr != 0) {
    char buf[256];
    ERR_error_string_n(tlsErr, buf, sizeof buf);
    return meshproto::Error{std::string(what) + ": tls: " + buf};
  }
  return meshproto::Error{std::string(what) + ": tls error " + std::to_string(sslErr)};
}

// The caller holds readMu_. Returns as soon as it has some bytes, and 0 at the end of the stream
// or for an empty buffer. The end and a failure are both remembered, so later reads repeat them
// without touching the socket.
meshproto::Result<std::size_t> Stream::readLocked(std::span<std::byte> buf, const Limit* limit) {
  if (closed_.load() || freed_) return meshproto::fail(kClosedMsg);
  if (!broken_.empty()) return meshproto::fail(broken_);
  if (eof_) return 0;
  if (buf.empty()) return 0;
  for (;;) {
    int err = SSL_ERROR_NONE;
    int sysErr = 0;
    unsigned long tlsErr = 0;
    std::size_t total = 0;
    if (!ssl_) {
      ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        eof_ = true;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        int e = errno;
        broken_ = "read: " + net::errText(e);
        if (closed_.load()) return meshproto::fail(kClosedMsg);
        return meshproto::fail(broken_);
      }
      // Lets a plain socket share the waiting code below with TLS.
      err = SSL_ERROR_WANT_READ;
    } else {
      std::lock_guard lock(sslMu_);
      // SSL_get_error also looks at this thread's error queue, where a stale entry would be
      // mistaken for a failure of this call.
      ERR_clear_error();
      std::size_t got = 0;
      int ret = SSL_read_ex(ssl_, buf.data(), buf.size(), &got);
      if (ret == 1) {
        total = got;
        // Fills the buffer from what the session already holds. If a further read fails, the bytes
        // gathered so far are still returned.
        while (total < buf.size() && SSL_has_pending(ssl_)) {
          if (SSL_read_ex(ssl_, buf.data() + total, buf.size() - total, &got) != 1) break;
          total += got;
        }
        ERR_clear_error();
      } else {
        err = SSL_get_error(ssl_, ret);
        sysErr = errno;
        tlsErr = ERR_peek_error();
        ERR_clear_error();
      }
    }
    if (total > 0) return total;
    switch (err) {
      case SSL_ERROR_ZERO_RETURN:
        eof_ = true;
        return 0;
      case SSL_ERROR_WANT_READ:
        if (auto w = waitFor(POLLIN, kRead, limit); !w) return std::unexpected(w.error());
        break;
      // TLS may have to send before it can read on; the wait still counts against the read
      // deadline.
      case SSL_ERROR_WANT_WRITE:
        if (auto w = waitFor(POLLOUT, kRead, limit); !w) return std::unexpected(w.error());
        break;
      default: {
        meshproto::Error e = brokenError(err, sysErr, tlsErr, "read");
        if (!closed_.load()) broken_ = e.message;
        return std::unexpected(e);
      }
    }
  }
}

// The caller holds writeMu_. Sends the whole buffer or fails; after a failure, part of it may
// already have gone out.
meshproto::Result<> Stream::writeLocked(std::span<const std::byte> buf, const Limit* limit) {
  if (closed_.load() || freed_) return meshproto::fail(kClosedMsg);
  if (wrClosed_) return meshproto::fail("write after close of the sending direction");
  std::size_t off = 0;
  while (off < buf.size()) {
    int err = SSL_ERROR_NONE;
    int sysErr = 0;
    unsigned long tlsErr = 0;
    if (!ssl_) {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
      // for the process.
      ssize_t n = ::send(fd_.get(), buf.data() + off, buf.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        err = SSL_ERROR_WANT_WRITE;
      } else {
        int e = errno;
        if (closed_.load()) return meshproto::fail(kClosedMsg);
        return meshproto::fail("write: " + net::errText(e));
      }
    } else {
      std::lock_guard lock(sslMu_);
      ERR_clear_error();
      std::size_t put = 0;
      // After a wait OpenSSL must be offered the same data again. off is unchanged then, and
      // writeMu_ keeps other writers out. Where partial writes are on, a 40000-byte buffer may go
      // record by record: put is 16384 and the next turn starts there.
      int ret = SSL_write_ex(ssl_, buf.data() + off, buf.size() - off, &put);
      if (ret == 1) {
        off += put;
        continue;
      }
      err = SSL_get_error(ssl_, ret);
      sysErr = errno;
      tlsErr = ERR_peek_error();
      ERR_clear_error();
    }
    switch (err) {
      case SSL_ERROR_WANT_WRITE:
        if (auto w = waitFor(POLLOUT, kWrite, limit); !w) return w;
        break;
      case SSL_ERROR_WANT_READ:
        if (auto w = waitFor(POLLIN, kWrite, limit); !w) return w;
        break;
      default:
        return std::unexpected(brokenError(err, sysErr, tlsErr, "write"));
    }
  }
  return {};
}

meshproto::Result<std::size_t> Stream::read(std::span<std::byte> buf) {
  std::lock_guard lock(readMu_);
  return readLocked(buf, nullptr);
}

meshproto::Result<> Stream::write(std::span<const std::byte> buf) {
  std::lock_guard lock(writeMu_);
  return writeLocked(buf, nullptr);
}

meshproto::Result<std::size_t> Stream::readSome(std::span<std::byte> buf, const Limit& limit) {
  std::lock_guard lock(readMu_);
  return readLocked(buf, &limit);
}

meshproto::Result<> Stream::writeText(std::string_view text, const Limit& limit) {
  std::lock_guard lock(writeMu_);
  return writeLocked(std::as_bytes(std::span(text.data(), text.size())), &limit);
}

// Returns the line without its '\n'; a '\r' before it stays. maxLen leaves out the '\n': with 4,
// "abcd\n" passes and "abcde" fails.
meshproto::Result<std::string> Stream::readLine(const Limit& limit, std::size_t maxLen) {
  std::lock_guard lock(readMu_);
  std::string line;
  for (;;) {
    std::byte b{};
    // Asks for a single byte, so that nothing after the line is taken from the stream. This call
    // also does the waiting.
    auto n = readLocked(std::span(&b, 1), &limit);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return meshproto::fail("stream ended before a full line");
    char c = static_cast<char>(b);
    if (c == '\n') return line;
    if (line.size() >= maxLen) return meshproto::fail("line too long");
    line.push_back(c);
    // The rest of the line has usually been decrypted with its first byte:
    // take it in one go, up to and including the line's end, leaving what
    // follows the line in the session.
    if (!ssl_) continue;
    // Locked only now, because readLocked takes sslMu_ itself; it is released at the end of each
    // turn.
    std::lock_guard sl(sslMu_);
    const int pending = SSL_pending(ssl_);
    if (pending <= 0) continue;
    char peeked[512];
    std::size_t have = 0;
    ERR_clear_error();
    // Peeks to find the line's end before removing anything. With "k\nDATA" pending, take ends at
    // 2 and "DATA" stays for the next read.
    if (SSL_peek_ex(ssl_, peeked,
                    std::min<std::size_t>(sizeof peeked, static_cast<std::size_t>(pending)),
                    &have) != 1) {
      ERR_clear_error();
      continue;
    }
    std::size_t take = 0;
    bool ended = false, tooLong = false;
    while (take < have) {
      char d = peeked[take++];
      if (d == '\n') {
        ended = true;
        break;
      }
      if (line.size() >= maxLen) {
        tooLong = true;
        break;
      }
      line.push_back(d);
    }
    std::size_t got = 0;
    // Reads the same bytes again only to remove them from the session.
    bool ok = SSL_read_ex(ssl_, peeked, take, &got) == 1 && got == take;
    ERR_clear_error();
    if (!ok) return meshproto::fail("read: the session lost decrypted bytes");
    if (tooLong) return meshproto::fail("line too long");
    if (ended) return line;
  }
}

// Needs a TLS stream. Holding both locks keeps data reads and writes out until the handshake is
// over.
meshproto::Result<> Stream::handshake(const Limit& limit) {
  std::lock_guard rl(readMu_);
  std::lock_guard wl(writeMu_);
  for (;;) {
    int err = SSL_ERROR_NONE;
    int sysErr = 0;
    unsigned long tlsErr = 0;
    {
      std::lock_guard lock(sslMu_);
      ERR_clear_error();
      int ret = SSL_do_handshake(ssl_);
      if (ret == 1) return {};
      err = SSL_get_error(ssl_, ret);
      sysErr = errno;
      tlsErr = ERR_peek_error();
      ERR_clear_error();
    }
    if (err == SSL_ERROR_WANT_READ) {
      if (auto w = waitFor(POLLIN, kRead, &limit); !w)
        return meshproto::fail("tls handshake: " + w.error().message);
    } else if (err == SSL_ERROR_WANT_WRITE) {
      if (auto w = waitFor(POLLOUT, kWrite, &limit); !w)
        return meshproto::fail("tls handshake: " + w.error().message);
    } else {
      return std::unexpected(brokenError(err, sysErr, tlsErr, "tls handshake"));
    }
  }
}

// Ends only the sending direction, and reading can go on. Calling it again succeeds without doing
// anything.
meshproto::Result<> Stream::closeWrite() {
  std::lock_guard lock(writeMu_);
  if (closed_.load() || freed_) return meshproto::fail(kClosedMsg);
  if (wrClosed_) return {};
  if (!ssl_) {
    if (::shutdown(fd_.get(), SHUT_WR) != 0)
      return meshproto::fail("close write: " + net::errText(errno));
    wrClosed_ = true;
    return {};
  }
  for (;;) {
    int err = SSL_ERROR_NONE;
    int sysErr = 0;
    unsigned long tlsErr = 0;
    {
      std::lock_guard sl(sslMu_);
      ERR_clear_error();
      int ret = SSL_shutdown(ssl_);
      // 0 means that our close_notify is sent but the peer's has not arrived, which is enough for
      // closing one direction.
      if (ret >= 0) {
        wrClosed_ = true;
        ERR_clear_error();
        return {};
      }
      err = SSL_get_error(ssl_, ret);
      sysErr = errno;
      tlsErr = ERR_peek_error();
      ERR_clear_error();
    }
    if (err == SSL_ERROR_WANT_WRITE) {
      if (auto w = waitFor(POLLOUT, kWrite, nullptr); !w) return w;
    } else if (err == SSL_ERROR_WANT_READ) {
      if (auto w = waitFor(POLLIN, kWrite, nullptr); !w) return w;
    } else {
      return std::unexpected(brokenError(err, sysErr, tlsErr, "close write"));
    }
  }
}

// Hands the descriptor and the SSL to the caller, who must free them; a later close finds closed_
// set and leaves them alone. It does not wake blocked calls but waits for their locks, so a read
// without a deadline can hold it up.
std::pair<net::Fd, SSL*> Stream::detach() {
  std::scoped_lock all(readMu_, writeMu_, sslMu_);
  closed_.store(true);
  freed_ = true;
  SSL* s = ssl_;
  ssl_ = nullptr;
  wake_.reset();
  return {std::move(fd_), s};
}

void Stream::close() {
  // The exchange lets exactly one caller do the freeing.
  if (closed_.exchange(true)) {
    // Another close may still be freeing; wait for it by taking the locks.
    std::scoped_lock all(readMu_, writeMu_);
    return;
  }
  {
    // Wake blocked calls; the wake descriptor stays signalled from now on.
    std::lock_guard lock(wakeMu_);
    if (wake_.valid()) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    }
  }
  // Once both locks are held, no read or write is still using the SSL or the descriptor, so they
  // can be freed.
  std::scoped_lock all(readMu_, writeMu_);
  std::lock_guard sl(sslMu_);
  // Skipped when closeWrite has already sent close_notify or the handshake did not finish. It is
  // tried once, without waiting for the peer's answer.
  if (ssl_ && !wrClosed_ && SSL_is_init_finished(ssl_)) {
    // A full close still ends the sending direction cleanly (best effort).
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
  freed_ = true;
  fd_.reset();
  wake_.reset();
}

}  // namespace meshnet
