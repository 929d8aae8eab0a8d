// A small internet in network namespaces for tests of nodes behind NAT: a
// "public" namespace whose bridge carries the control server's address, and
// for each node a home router namespace (NAT made with nftables, its outward
// side dropping what nobody asked for) with the node's namespace behind it.
// A home router sits on the bridge itself, or behind a router of its own
// (an ISP's: no NAT, no firewall) with a small network between the two.
// Every name carries the test process's id and a count, and the destructor
// ends the processes and deletes every namespace it made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support.h"

namespace meshtest {

enum class Nat {
  KeepsPorts,   // masquerade that keeps a flow's source port where it can
  RandomPorts,  // a new random source port for every destination
  // KeepsPorts on a router without an input firewall (a cloud VM as a
  // subnet's gateway): what comes in for its own address is taken in.
  KeepsPortsOpenRouter,
};

// Where a home router's outward side plugs in.
enum class Uplink {
  Bridge,  // on the public bridge: one hop from every other router there
  Isp,     // behind an ISP's router, which routes through the public namespace
};

// A node tool process in its namespace, asked one line at a time.
struct LabNode {
  std::string name;
  int index = 0;  // 1, 2, ...: picks its router's and its own addresses
  std::string routerNs, nodeNs;
  std::string wanAddr;  // its router's public address
  std::unique_ptr<Process> proc;
  std::string out, err;
  std::vector<std::string> addrs;  // mesh addresses, IPv4 first
  // The reply line to cmd; empty when none came.
  std::string ask(const std::string& cmd);
  // The node's status line (JSON).
  std::string status() { return ask("status"); }
};

// Starts the node tool's `node` in n.nodeNs with these arguments (its output
// in n.out and n.err, which must be set) and waits for its "up" line, which
// gives n.addrs; false when it does not come up.
bool startLabNode(LabNode& n, const std::vector<std::string>& nodeArgs);

class NatLab {
 public:
  static constexpr const char* kServerAddr = "198.18.0.1";
  static constexpr int kServerPort = 7000;
  static constexpr const char* kRelayName = "testrelay";

  // Why the lab cannot be made here (not root, no namespaces), or empty.
  static std::string unavailable();

  explicit NatLab(const TempDir& dir);
  ~NatLab();
  NatLab(const NatLab&) = delete;
  NatLab& operator=(const NatLab&) = delete;

  // The public namespace and the control server in it; false on a failure
  // (the log tells why).
  bool start();
  // A router with `nat` and a node behind it, joined with a fresh join key;
  // nullptr when it did not come up. With noUdp the router drops every
  // datagram out and in for good (the server's UDP ports included).
  LabNode* addNode(const std::string& name, Nat nat, bool noUdp = false,
                   Uplink uplink = Uplink::Bridge);

  // Every datagram from a router's node to the other routers' public
  // addresses, and back, dropped (or no longer). A block holds for routers
  // added later too.
  bool blockUdpBetweenRouters();
  // Every datagram from the nodes out, and to them, dropped: the server's
  // UDP port included.
  bool blockAllUdp();
  bool unblock();
  // The node's TCP to the server's port (control and relay connections)
  // dropped both ways at its router: it hears nothing more from the server.
  bool cutFromServer(const LabNode& n);
  // The cable between a node and its router pulled.
  bool cutLink(const LabNode& n);
  // vesk-mesh-control remove on the server's state.
  bool remove(const std::string& id);

  // Bytes of the server's TCP port (control and relay connections), both
  // directions, as the public namespace counted them.
  std::uint64_t relayBytes();
  // UDP bytes between node n's router and other routers' public addresses
  // (not the server's), both directions.
  std::uint64_t directBytes(const LabNode& n);

  std::string controlURL() const;
  std::string log() const;  // what the server and the nodes wrote, for failures

 private:
  std::string ns(const std::string& what) const;
  bool inNs(const std::string& name, const std::string& cmd);
  std::uint64_t counter(const std::string& nsName, const std::string& counterName);
  bool setBlock(const std::string& rules);
  bool applyBlock(const LabNode& n);
  bool blockAllUdpOf(const LabNode& n);
  // Plugs router namespace `routerNs` (index i) into the public bridge
  // directly or through an ISP's router; its public address back.
  std::string wireUplink(const std::string& routerNs, int i, Uplink uplink);

  const TempDir& dir_;
  std::string prefix_;
  std::vector<std::string> made_;  // namespaces, in order of making
  std::string block_;              // the routers' current block rules
  std::unique_ptr<Process> control_;
  std::vector<std::unique_ptr<LabNode>> nodes_;
};

// One peer's record in a status line, or the whole line when it has none.
std::string peerRecord(const std::string& statusLine, const std::string& peerName);
// The node reaches the peer directly: its record shows a direct endpoint and
// no relay.
bool peerIsDirect(LabNode& n, const std::string& peerName);
bool peerIsRelayed(LabNode& n, const std::string& peerName);
bool peerOnline(LabNode& n, const std::string& peerName);

// From the node tool's "open NAME SENT ..." report on a stream: the bytes sent
// so far; 0 for any other report.
std::uint64_t bytesSent(const std::string& report);

// The database at url (postgresql://USER@127.0.0.1:PORT/NAME) of the
// PostgreSQL cluster on port, as servers in the namespaces reach it: by the
// cluster's socket under /tmp, since its TCP port is on the loopback outside.
// Empty when there is no such socket.
std::string socketDatabaseURL(const std::string& url, int port);

}  // namespace meshtest
