#include "udp_socket.h"

#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
// Linux option numbers, for system headers that do not define them yet.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace meshnet::quic {

namespace {

constexpr int kSocketBuffer = 8 << 20;
constexpr std::size_t kRxSlots = 32;
// Times kRxSlots this makes a receive buffer of 2 MiB.
constexpr std::size_t kRxSlotSize = 65536;  // one offloaded batch
constexpr std::size_t kMaxSegments = 64;
// With 32 slots, one receive call takes at most 256 messages, so a steady flood cannot hold the
// loop forever.
constexpr int kMaxRxRounds = 8;

}  // namespace

meshproto::Result<UdpSocket> UdpSocket::open(int family, int port, bool join) {
  UdpSocket s;
  s.family_ = family;
  s.fd_ = net::Fd(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.fd_.valid()) return meshproto::fail("udp socket: " + net::errText(errno));
  int one = 1, size = kSocketBuffer;
  if (family == AF_INET6) ::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // As root the forced sizes pass the system's caps; otherwise the caps apply.
  if (::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::setsockopt(s.fd(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(s.fd(), IPPROTO_UDP, UDP_GRO, &one, sizeof one);
  if (join && ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return meshproto::fail("udp socket: SO_REUSEPORT: " + net::errText(errno));
  net::SockAddr a;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    a.len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    a.len = sizeof(sockaddr_in6);
  }
  if (::bind(s.fd(), a.sa(), a.len) != 0)
    return meshproto::fail("udp bind: " + net::errText(errno));
  s.port_ = net::localPort(s.fd());
  s.local_ = a;
  if (family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&s.local_.ss)->sin_port =
        htons(static_cast<std::uint16_t>(s.port_));
  } else {
    reinterpret_cast<sockaddr_in6*>(&s.local_.ss)->sin6_port =
        htons(static_cast<std::uint16_t>(s.port_));
  }
  return s;
}

// The address and the span given to got live only during the call: the slots are overwritten by
// the next round, so a callback must copy what it wants to keep.
void UdpSocket::receive(
    const std::function<void(const net::SockAddr&, std::span<const std::uint8_t>)>& got,
    const std::function<void()>& batchDone) {
  // Allocated on the first receive and then reused.
  if (rxBuf_.empty()) rxBuf_.resize(kRxSlots * kRxSlotSize);
  mmsghdr msgs[kRxSlots];
  iovec iov[kRxSlots];
  sockaddr_storage from[kRxSlots];
  alignas(cmsghdr) char ctrl[kRxSlots][CMSG_SPACE(sizeof(int))];
  for (int round = 0; round < kMaxRxRounds; ++round) {
    for (std::size_t i = 0; i < kRxSlots; ++i) {
      iov[i] = {rxBuf_.data() + i * kRxSlotSize, kRxSlotSize};
      // Set up anew in each round, because recvmmsg overwrites the name and control lengths with
      // what it actually stored.
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = ctrl[i];
      msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
    }
    int n = ::recvmmsg(fd(), msgs, kRxSlots, 0, nullptr);
    // An empty queue and an error both end here, without a batchDone since nothing was delivered.
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) {
      std::size_t len = msgs[i].msg_len;
      // Without a UDP_GRO message the whole payload is one datagram. With one, a payload of 3000
      // bytes and a segment size of 1200 gives datagrams of 1200, 1200 and 600. An empty payload
      // yields no call of got.
      std::size_t seg = len;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
        if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
          int s = 0;
          std::memcpy(&s, CMSG_DATA(c), sizeof s);
          if (s > 0) seg = static_cast<std::size_t>(s);
        }
      }
      net::SockAddr src;
      std::memcpy(&src.ss, &from[i], msgs[i].msg_hdr.msg_namelen);
      src.len = msgs[i].msg_hdr.msg_namelen;
      const std::uint8_t* p = rxBuf_.data() + static_cast<std::size_t>(i) * kRxSlotSize;
      for (std::size_t off = 0; off < len; off += seg) {
        got(src, std::span(p + off, std::min(seg, len - off)));
      }
    }
    batchDone();
    // A batch that is not full means the queue was drained, which saves a further call just to see
    // EAGAIN.
    if (static_cast<std::size_t>(n) < kRxSlots) return;
  }
}

void UdpSocket::sendWithHopLimit(const net::SockAddr& to, std::span<const std::uint8_t> data,
                                 int hops) {
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.sa());
  msg.msg_namelen = to.len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctrl;
  msg.msg_controllen = sizeof ctrl;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = family_ == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
  c->cmsg_type = family_ == AF_INET6 ? IPV6_HOPLIMIT : IP_TTL;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &hops, sizeof hops);
  while (::sendmsg(fd(), &msg, 0) < 0 && errno == EINTR) {
  }
}

meshproto::Result<> UdpSocket::allowSharing() {
  int one = 1;
  if (::setsockopt(fd(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return meshproto::fail("udp socket: SO_REUSEPORT: " + net::errText(errno));
  return {};
}

meshproto::Result<> UdpSocket::steerByConnectionId(std::size_t loops) {
  // The program sees the UDP payload. A long header (0x80) has its
  // destination ID at offset 6 (after the version and the ID's length), a
  // short one (without 0x80) at offset 1. The fixed bit (0x40) tells
  // nothing: peers grease it. The probes' first bytes (0x02 to 0x04, the
  // types a node receives) go to the first loop, and so does the rare short
  // header that begins alike (that loop hands it on). A datagram too short
  // for its load goes to the first.
  const auto k = static_cast<std::uint32_t>(loops);
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x80, 0, 2),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),
      BPF_STMT(BPF_JMP | BPF_JA, 3),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x05, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x02, 3, 0),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 1),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, k),
      BPF_STMT(BPF_RET | BPF_A, 0),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  if (::setsockopt(fd(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) != 0)
    return meshproto::fail("udp socket: steering program: " + net::errText(errno));
  return {};
}

// Works in rounds of up to 64 messages: first groups datagrams into messages, then hands them to
// sendmmsg. The payloads are not copied, so the batch and its addresses must stay valid until this
// returns.
void UdpSocket::send(std::span<const Datagram> batch) {
  constexpr std::size_t kMaxMsgs = 64;
  std::size_t i = 0;
  while (i < batch.size()) {
    mmsghdr msgs[kMaxMsgs];
    iovec iov[kMaxMsgs][kMaxSegments];
    alignas(cmsghdr) char ctrl[kMaxMsgs][CMSG_SPACE(sizeof(std::uint16_t))];
    std::size_t m = 0;
    std::size_t start = i;
    while (i < batch.size() && m < kMaxMsgs) {
      // One message: a run of datagrams of one size to one address.
      const Datagram& first = batch[i];
      std::size_t segs = 0;
      std::size_t seg = first.data.size();
      std::size_t total = 0;
      // Sizes 1200, 1200, 700, 1200 to one address become two messages: the first three datagrams,
      // ended by the shorter one, and the last alone. The kernel cuts at a fixed size, so only the
      // final segment may be short and a larger datagram has to start a new message. Without gso_
      // each datagram is its own message.
      while (i < batch.size() && segs < (gso_ ? kMaxSegments : 1)) {
        const Datagram& d = batch[i];
        if (segs > 0 &&
            (d.to->len != first.to->len || std::memcmp(&d.to->ss, &first.to->ss, d.to->len) != 0 ||
             d.data.size() > seg || total + d.data.size() > 65000)) {
          break;
        }
        iov[m][segs++] = {const_cast<std::uint8_t*>(d.data.data()), d.data.size()};
        total += d.data.size();
        ++i;
        if (d.data.size() < seg) break;  // a shorter one ends the run
      }
      std::memset(&msgs[m], 0, sizeof msgs[m]);
      msgs[m].msg_hdr.msg_name = const_cast<sockaddr*>(first.to->sa());
      msgs[m].msg_hdr.msg_namelen = first.to->len;
      msgs[m].msg_hdr.msg_iov = iov[m];
      msgs[m].msg_hdr.msg_iovlen = segs;
      // A lone datagram needs no segment size and goes out as a plain send.
      if (segs > 1) {
        msgs[m].msg_hdr.msg_control = ctrl[m];
        msgs[m].msg_hdr.msg_controllen = sizeof ctrl[m];
        cmsghdr* c = CMSG_FIRSTHDR(&msgs[m].msg_hdr);
        c->cmsg_level = IPPROTO_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        std::uint16_t s = static_cast<std::uint16_t>(seg);
        std::memcpy(CMSG_DATA(c), &s, sizeof s);
      }
      ++m;
    }
    std::size_t sent = 0;
    bool retry = false;
    while (sent < m) {
      // sendmmsg may take only some of the messages, so the loop goes on from the first one not
      // taken.
      int r = ::sendmmsg(fd(), msgs + sent, static_cast<unsigned>(m - sent), 0);
      if (r > 0) {
        sent += static_cast<std::size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      // Only a message that really was segmented leads to a retry; the same error on a plain one
      // falls through to the drop below. gso_ stays off for the life of the socket.
      if (r < 0 && (errno == EIO || errno == EINVAL) && gso_ && msgs[sent].msg_hdr.msg_iovlen > 1) {
        // No segmentation offload on this path: send these one by one.
        gso_ = false;
        retry = true;
        break;
      }
      // The socket is full or the destination unreachable: the rest is
      // dropped, as the network would.
      sent = m;
    }
    // Groups this round's datagrams again from its first one, now with one datagram per message.
    if (retry) i = start;
  }
}

}  // namespace meshnet::quic
