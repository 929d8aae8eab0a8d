/*
 * Builds small internets out of Linux network namespaces, puts mesh nodes behind NAT routers in
 * them, and measures which way their traffic goes. start() makes the public namespace with its
 * bridge and the control server, and has to succeed before addNode() wires a router and a node to
 * it. Each set of firewall rules sits in a table of its own, so blocks can come and go without
 * touching NAT or counters. The path is then read from nft counters and from the nodes' status
 * lines, searched as plain text. Created namespaces are noted in made_, which the destructor works
 * through.
 */
#include "nat_lab.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace meshtest {

namespace {

constexpr const char* kIp = "/usr/sbin/ip";

// The nft rules of a home router: masquerade on the outward side, and
// nothing from outside let in or through unless it answers what went out.
// Without the input rule (KeepsPortsOpenRouter) a peer's first probe is
// taken in by the router itself, and its conntrack entry makes the NAT pick
// another port for the node's own datagrams to that peer.
std::string routerRules(Nat nat) {
  // With "random" the kernel picks the outward port at random. Plain masquerade tries to keep the
  // node's own port, so different peers can see the same one.
  std::string masquerade = nat == Nat::RandomPorts ? "masquerade random" : "masquerade";
  std::string inbound = nat == Nat::KeepsPortsOpenRouter
                            ? ""
                            : "  chain inbound {\n"
                              "    type filter hook input priority 0;\n"
                              "    iifname \"wan\" ct state established,related accept\n"
                              "    iifname \"wan\" drop\n"
                              "  }\n";
  // Chains on the same hook run from the lowest priority number up. The counting chain at -10
  // therefore sees datagrams that the home table at 0 goes on to drop, but not those that a block
  // at -20 has already taken out.
  return "table ip nat {\n"
         "  chain post {\n"
         "    type nat hook postrouting priority srcnat;\n"
         "    oifname \"wan\" " +
         masquerade +
         "\n"
         "  }\n"
         "}\n"
         "table inet home {\n" +
         inbound +
         "  chain through {\n"
         "    type filter hook forward priority 0;\n"
         "    iifname \"wan\" ct state established,related accept\n"
         "    iifname \"wan\" drop\n"
         "  }\n"
         "}\n"
         "table inet lab {\n"
         "  counter direct { }\n"
         "  chain through {\n"
         "    type filter hook forward priority -10;\n"
         "    oifname \"wan\" meta l4proto udp ip daddr != " +
         std::string(NatLab::kServerAddr) +
         " counter name \"direct\"\n"
         "    iifname \"wan\" meta l4proto udp ip saddr != " +
         NatLab::kServerAddr +
         " counter name \"direct\"\n"
         "  }\n"
         "}\n";
}

// Counts the server's TCP port both ways: a tap on the control and relay
// connections.
std::string serverRules() {
  // Both chains add to the one counter: packets to the port on the way in, packets from it on the
  // way out. Control traffic is part of the figure too, so a rise during a transfer says more than
  // the total.
  std::string port = std::to_string(NatLab::kServerPort);
  return "table inet lab {\n"
         "  counter relay { }\n"
         "  chain inbound {\n"
         "    type filter hook input priority 0;\n"
         "    tcp dport " +
         port +
         " counter name \"relay\"\n"
         "  }\n"
         "  chain outbound {\n"
         "    type filter hook output priority 0;\n"
         "    tcp sport " +
         port +
         " counter name \"relay\"\n"
         "  }\n"
         "}\n";
}

}  // namespace

std::string LabNode::ask(const std::string& cmd) {
  // Counted before the command is sent, since the reply is the first line past this count: with 3
  // lines there already, it is l[3]. Commands must go one at a time, and a line that the node
  // prints unasked in between would be taken for the reply.
  std::size_t before = fileLines(out).size();
  if (!proc->send(cmd + "\n")) return "";
  std::string reply;
  eventually(
      [&] {
        auto l = fileLines(out);
        if (l.size() <= before) return false;
        reply = l[before];
        return true;
      },
      30s);
  // Still empty when no new line came within the 30 seconds, as it is when the command could not
  // be sent.
  return reply;
}

// Returns the reason why the lab can't run, or an empty string when it can. Both abilities are
// tried out on a throwaway namespace, whose name carries the process id so that parallel runs
// don't collide.
std::string NatLab::unavailable() {
  if (::geteuid() != 0) return "needs root to make network namespaces";
  std::string probe = "natprobe" + std::to_string(::getpid());
  if (!runShell(std::string(kIp) + " netns add " + probe + " 2>/dev/null")) {
    return "cannot make network namespaces here";
  }
  // nft is tried inside the namespace, where the lab uses it. The result is kept in a variable so
  // that the probe is deleted whether or not it worked.
  bool nft = runShell(std::string(kIp) + " netns exec " + probe +
                      " nft add table inet probe >/dev/null 2>&1");
  runShell(std::string(kIp) + " netns del " + probe);
  return nft ? "" : "needs nftables (nft) inside network namespaces";
}

NatLab::NatLab(const TempDir& dir) : dir_(dir) {
  // Tells several labs of one process apart: process 1234 gets the prefixes nat1234x0 and
  // nat1234x1. removeLeftovers() reads the process id back out of this form, so the two have to
  // change together.
  static std::atomic<int> count{0};
  prefix_ = "nat" + std::to_string(::getpid()) + "x" + std::to_string(count++);
}

NatLab::~NatLab() {
  // The nodes and the server stop before their namespaces are deleted. Deleting removes the name,
  // but the kernel keeps a namespace alive for as long as a process is inside it.
  nodes_.clear();
  control_.reset();
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    run({kIp, "netns", "del", *it});
  }
}

std::string NatLab::ns(const std::string& what) const {
  return prefix_ + what;
}

bool NatLab::inNs(const std::string& name, const std::string& cmd) {
  // The command goes as one argument to a shell inside the namespace, so its && chains and its
  // redirections into /proc/sys/net act there. A redirection handled by the outer shell would
  // change the host's settings.
  return run({kIp, "netns", "exec", name, "/bin/sh", "-c", cmd}).has_value();
}

namespace {

// Namespaces of an earlier run of this test that died before it could
// delete them (its process is gone).
void removeLeftovers() {
  // The listing may put "(id: 0)" behind a name. Reading word by word lets those pieces through as
  // well, and the prefix test below discards them.
  std::istringstream in(run({kIp, "netns", "list"}).value_or(""));
  for (std::string name; in >> name;) {
    if (!name.starts_with("nat")) continue;
    auto x = name.find('x', 3);
    // Accepts nat, digits, then x: in nat1234x0r1 the first non-digit after the prefix is the x at
    // index 7. It turns down natx0, which has no digits, and the natprobe names, so what reaches
    // stoi starts with a number.
    if (x == std::string::npos || x == 3 || name.find_first_not_of("0123456789", 3) != x) {
      continue;
    }
    pid_t pid = std::stoi(name.substr(3, x - 3));
    // Signal 0 delivers nothing and just asks whether the process exists. ESRCH alone counts as
    // gone, since a lack of permission means that it is alive. This process's own labs are kept by
    // the same test.
    if (::kill(pid, 0) != 0 && errno == ESRCH) runShell(std::string(kIp) + " netns del " + name);
  }
}

}  // namespace

bool NatLab::start() {
  removeLeftovers();
  std::string pub = ns("pub");
  if (!runShell(std::string(kIp) + " netns add " + pub)) return false;
  // Noted as soon as it exists, so that the destructor deletes it even when a later step of
  // start() fails.
  made_.push_back(pub);
  std::string serverNet = std::string(kServerAddr) + "/24";
  // The temporary stream is closed at the end of this statement, so the rules are complete on disk
  // when nft loads them below.
  std::ofstream(dir_.sub("server.nft")) << serverRules();
  // The public namespace also routes between the ISPs' networks; its
  // redirects would make their hops vary.
  if (!inNs(pub, "ip link set lo up && ip link add br0 type bridge && ip addr add " + serverNet +
                     " dev br0 && ip link set br0 up && echo 1 > /proc/sys/net/ipv4/ip_forward && "
                     "for d in all default br0; do echo 0 > "
                     "/proc/sys/net/ipv4/conf/$d/send_redirects; done && nft -f " +
                     dir_.sub("server.nft"))) {
    return false;
  }
  std::filesystem::create_directories(dir_.sub("control"));
  std::vector<std::string> serve = {kIp,
                                    "netns",
                                    "exec",
                                    pub,
                                    controlBinary(),
                                    "serve",
                                    "--listen",
                                    std::string(kServerAddr) + ":" + std::to_string(kServerPort),
                                    "--state",
                                    dir_.sub("control"),
                                    "--relay-name",
                                    kRelayName};
  // Plain TCP off loopback, for this test network, where the server would
  // otherwise pick TLS.
  if (run({"/bin/sh", "-c", std::string(controlBinary()) + " serve -h 2>/dev/null"})
          .value_or("")
          .find("--tls ") != std::string::npos) {
    // The search text ends in a space, so that a help text listing just --tls-cert or --tls-key
    // doesn't count as having this option.
    serve.insert(serve.end(), {"--tls", "off"});
  }
  control_ = Process::start(serve, "", dir_.sub("control.log"));
  // Returning before the server listens would let addNode() start a node with nothing to join. The
  // log is polled for this, as the server's output goes there.
  return control_ && eventually([&] {
           return fileText(dir_.sub("control.log")).find("listening") != std::string::npos;
         });
}

// Connects router number i to the bridge, through an ISP's router of its own if asked, and returns
// the router's public address, or an empty string when a step fails. Either way the router's
// outward interface is called wan, the name that the nft rules match on.
std::string NatLab::wireUplink(const std::string& routerNs, int i, Uplink uplink) {
  // For i = 1 the address on the bridge is 198.18.0.11. A router plugged in directly takes it as
  // its own; behind an ISP the ISP's router has it, and the home router gets 198.18.1.2.
  const std::string n = std::to_string(i), onBridge = "198.18.0." + std::to_string(10 + i);
  std::string outside = routerNs, wanAddr = onBridge + "/24";
  if (uplink == Uplink::Isp) {
    // The ISP's router takes the router's place on the bridge; the router's
    // public address is in 198.18.i.0/24 behind it.
    outside = ns("i" + n);
    wanAddr = "198.18." + n + ".2/24";
    if (!runShell(std::string(kIp) + " netns add " + outside)) return "";
    made_.push_back(outside);
    bool routed = runShell(std::string(kIp) + " -n " + outside +
                           " link add cust type veth peer name wan netns " + routerNs) &&
                  inNs(outside, "ip link set lo up && ip addr add 198.18." + n +
                                    ".1/24 dev cust && ip link set cust up && echo 1 > "
                                    "/proc/sys/net/ipv4/ip_forward") &&
                  inNs(ns("pub"), "ip route add 198.18." + n + ".0/24 via " + onBridge);
    if (!routed) return "";
  }
  bool plugged =
      runShell(std::string(kIp) + " -n " + ns("pub") + " link add w" + n + " type veth peer name " +
               (uplink == Uplink::Isp ? "core" : "wan") + " netns " + outside + " && " + kIp +
               " -n " + ns("pub") + " link set w" + n + " master br0 up");
  if (!plugged) return "";
  if (uplink == Uplink::Isp &&
      !inNs(outside, "ip addr add " + onBridge +
                         "/24 dev core && ip link set core up && ip route add "
                         "default via " +
                         std::string(kServerAddr))) {
    return "";
  }
  // Out through its ISP, or through the public namespace, which routes to
  // the ISPs' networks.
  const std::string via = uplink == Uplink::Isp ? "198.18." + n + ".1" : kServerAddr;
  if (!inNs(routerNs, "ip addr add " + wanAddr +
                          " dev wan && ip link set wan up && ip route add "
                          "default via " +
                          via)) {
    return "";
  }
  return wanAddr.substr(0, wanAddr.find('/'));
}

// Returns a pointer that the lab goes on owning, or null when a step failed. It stays valid as
// more nodes are added, since the vector moves the owning pointers and not the nodes.
LabNode* NatLab::addNode(const std::string& name, Nat nat, bool noUdp, Uplink uplink) {
  auto n = std::make_unique<LabNode>();
  n->name = name;
  n->index = static_cast<int>(nodes_.size()) + 1;
  std::string i = std::to_string(n->index);
  n->routerNs = ns("r" + i);
  n->nodeNs = ns("n" + i);
  std::string lan = "172.31." + i;
  for (const auto& x : {n->routerNs, n->nodeNs}) {
    if (!runShell(std::string(kIp) + " netns add " + x)) return nullptr;
    made_.push_back(x);
  }
  std::string rules = dir_.sub("router" + i + ".nft");
  std::ofstream(rules) << routerRules(nat);
  n->wanAddr = wireUplink(n->routerNs, n->index, uplink);
  bool wired =
      !n->wanAddr.empty() &&
      inNs(n->routerNs,
           "ip link set lo up && ip link add lan type veth peer "
           "name eth0 netns " +
               n->nodeNs + " && ip addr add " + lan +
               ".1/24 dev lan && ip link set lan up && echo 1 > "
               "/proc/sys/net/ipv4/ip_forward && nft -f " +
               rules) &&
      inNs(n->nodeNs, "ip link set lo up && ip addr add " + lan +
                          ".2/24 dev eth0 && ip link set eth0 up && ip route add default via " +
                          lan + ".1");
  // The current block is applied here too, so a node added while one is in force does not escape
  // it. Both blocks are in place before the node starts, so its first datagrams meet them already.
  if (!wired || !applyBlock(*n) || (noUdp && !blockAllUdpOf(*n))) return nullptr;
  auto key = run({controlBinary(), "authkey", "--state", dir_.sub("control")}).value_or("");
  while (!key.empty() && key.back() == '\n') key.pop_back();
  n->out = dir_.sub(name + ".out");
  n->err = dir_.sub(name + ".err");
  if (!startLabNode(
          *n, {"--state", dir_.sub(name), "--name", name, "--control", controlURL(), "--authkey",
               key, "--direct-timeout-ms", "700", "--direct-retry-ms", "1000"})) {
    return nullptr;
  }
  // Handed over once the node is up. One that fails earlier is destroyed on return, while its
  // namespaces are still in made_ for the destructor.
  nodes_.push_back(std::move(n));
  return nodes_.back().get();
}

bool startLabNode(LabNode& n, const std::vector<std::string>& nodeArgs) {
  std::vector<std::string> args = {kIp, "netns", "exec", n.nodeNs, MESHNET_TESTNODE_BIN, "node"};
  args.insert(args.end(), nodeArgs.begin(), nodeArgs.end());
  n.proc = Process::start(args, n.out, n.err);
  if (!n.proc) return false;
  // The result of the wait can be ignored: after a timeout the output is still empty, the word
  // below stays empty, and the function returns false.
  eventually([&] { return !fileLines(n.out).empty(); }, 30s);
  auto said = fileLines(n.out);
  std::istringstream in(said.empty() ? std::string() : said.front());
  std::string word;
  in >> word;
  if (word != "up") return false;
  for (std::string a; in >> a;) n.addrs.push_back(a);
  return true;
}

bool NatLab::setBlock(const std::string& rules) {
  // Stored before it is applied, because applyBlock() reads it from here, now and again for nodes
  // added later. A failure ends the loop at that router; those before it already have the new
  // rules.
  block_ = rules;
  for (const auto& n : nodes_) {
    if (!applyBlock(*n)) return false;
  }
  return true;
}

bool NatLab::applyBlock(const LabNode& n) {
  std::string file = dir_.sub("block.nft");
  // Deleting a table that doesn't exist is an error, whereas adding one that exists is not. Adding
  // and then deleting thus clears the old block whether or not there was one. nft applies the file
  // as a whole, so there is no moment between old and new rules.
  std::ofstream(file) << "add table inet block\ndelete table inet block\n" << block_;
  return inNs(n.routerNs, "nft -f " + file);
}

// Stops datagrams between the nodes' routers and lets UDP to and from the server through. Priority
// -20 comes before the counting chain, so what is dropped here does not show up in directBytes().
bool NatLab::blockUdpBetweenRouters() {
  std::string server = kServerAddr;
  return setBlock(
      "table inet block {\n"
      "  chain through {\n"
      "    type filter hook forward priority -20;\n"
      "    oifname \"wan\" meta l4proto udp ip daddr != " +
      server +
      " drop\n"
      "    iifname \"wan\" meta l4proto udp ip saddr != " +
      server +
      " drop\n"
      "  }\n"
      "}\n");
}

// Unlike the block above this one makes no exception for the server, which leaves the nodes with
// TCP.
bool NatLab::blockAllUdp() {
  return setBlock(
      "table inet block {\n"
      "  chain through {\n"
      "    type filter hook forward priority -20;\n"
      "    oifname \"wan\" meta l4proto udp drop\n"
      "    iifname \"wan\" meta l4proto udp drop\n"
      "  }\n"
      "}\n");
}

// Has a table of its own, noudp, which setBlock() and unblock() don't touch. The node stays
// without UDP whatever happens to the blocks of the whole lab.
bool NatLab::blockAllUdpOf(const LabNode& n) {
  std::string file = dir_.sub("noudp.nft");
  std::ofstream(file) << "table inet noudp {\n"
                         "  chain through {\n"
                         "    type filter hook forward priority -25;\n"
                         "    oifname \"wan\" meta l4proto udp drop\n"
                         "    iifname \"wan\" meta l4proto udp drop\n"
                         "  }\n"
                         "}\n";
  return inNs(n.routerNs, "nft -f " + file);
}

bool NatLab::unblock() {
  // With empty rules the file is down to its add and delete lines, which remove the block table.
  return setBlock("");
}

// Drops the packets without an answer, so an open connection is not reset but falls silent, and
// the two ends have to notice by themselves. UDP to the server still passes, and unblock() leaves
// this table in place.
bool NatLab::cutFromServer(const LabNode& n) {
  std::string file = dir_.sub("deaf.nft");
  std::string server = kServerAddr, port = std::to_string(kServerPort);
  std::ofstream(file) << "table inet deaf {\n"
                         "  chain through {\n"
                         "    type filter hook forward priority -30;\n"
                         "    ip daddr " +
                             server + " tcp dport " + port +
                             " drop\n"
                             "    ip saddr " +
                             server + " tcp sport " + port +
                             " drop\n"
                             "  }\n"
                             "}\n";
  return inNs(n.routerNs, "nft -f " + file);
}

bool NatLab::cutLink(const LabNode& n) {
  // Takes down the router's side of the home network, which cuts the node off from everything
  // beyond it while its process and the router's uplink stay up.
  return inNs(n.routerNs, "ip link set lan down");
}

bool NatLab::remove(const std::string& id) {
  // Runs outside the namespaces: the command is pointed at the server's state folder and not at
  // its network address.
  return run({controlBinary(), "remove", "--state", dir_.sub("control"), id}).has_value();
}

std::uint64_t NatLab::counter(const std::string& nsName, const std::string& counterName) {
  auto text =
      run({kIp, "netns", "exec", nsName, "nft", "list", "counter", "inet", "lab", counterName})
          .value_or("");
  // nft prints a counter as "packets 3 bytes 420". The number starts 6 characters after the match,
  // and the conversion stops at the first character that is no digit. Zero also stands for a
  // counter that could not be read.
  auto at = text.find("bytes ");
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + 6));
}

std::uint64_t NatLab::relayBytes() {
  return counter(ns("pub"), "relay");
}

std::uint64_t NatLab::directBytes(const LabNode& n) {
  // Covers both directions at this router. A datagram between two lab nodes is thus counted at
  // each of their routers that it passes.
  return counter(n.routerNs, "direct");
}

std::string NatLab::controlURL() const {
  return "http://" + std::string(kServerAddr) + ":" + std::to_string(kServerPort);
}

std::string NatLab::log() const {
  std::string out = "--- control server\n" + fileText(dir_.sub("control.log"));
  for (const auto& n : nodes_) out += "--- " + n->name + "\n" + fileText(n->err);
  return out;
}

std::string peerRecord(const std::string& statusLine, const std::string& peerName) {
  auto at = statusLine.find("\"name\":\"" + peerName + "\"");
  if (at == std::string::npos) return statusLine;
  // Works outward from the name to the nearest brace on each side, which holds as long as a peer's
  // record has no nested object. For {"name":"beta","online":true} the whole of it comes back.
  auto start = statusLine.rfind('{', at);
  return statusLine.substr(start, statusLine.find('}', at) - start + 1);
}

bool peerIsDirect(LabNode& n, const std::string& peerName) {
  auto r = peerRecord(n.status(), peerName);
  // Direct means an empty relay and a current address that isn't empty. The last test asks that
  // curAddr is there at all, since its absence would also satisfy the one before it.
  return r.find("\"relay\":\"\"") != std::string::npos &&
         r.find("\"curAddr\":\"\"") == std::string::npos &&
         r.find("\"curAddr\"") != std::string::npos;
}

bool peerIsRelayed(LabNode& n, const std::string& peerName) {
  return peerRecord(n.status(), peerName)
             .find("\"relay\":\"" + std::string(NatLab::kRelayName) + "\"") != std::string::npos;
}

bool peerOnline(LabNode& n, const std::string& peerName) {
  return peerRecord(n.status(), peerName).find("\"online\":true") != std::string::npos;
}

std::uint64_t bytesSent(const std::string& report) {
  std::istringstream in(report);
  std::string word, name;
  std::uint64_t sent = 0;
  in >> word >> name >> sent;
  // A report such as "open beta 42" gives 42. Any other first word gives 0, and so does a number
  // that is missing, because the failed read leaves sent at zero.
  return word == "open" ? sent : 0;
}

// Rewrites a database URL to go through the server's Unix socket, looked for in the folders
// directly under /tmp. A socket file can be reached from inside a network namespace, where the
// host's loopback can't. Returns an empty string when no folder has a socket for this port.
std::string socketDatabaseURL(const std::string& url, int port) {
  const std::string socket = ".s.PGSQL." + std::to_string(port);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/tmp", ec)) {
    if (!std::filesystem::exists(e.path() / socket, ec)) continue;
    auto at = url.find('@');
    auto slash = url.find('/', at);
    // Keeps the text up to the @ and again from the slash after it, dropping host and port between
    // them. The URL therefore needs both marks, and no query of its own, as one is appended here.
    return url.substr(0, at + 1) + url.substr(slash) + "?host=" + e.path().string() +
           "&port=" + std::to_string(port);
  }
  return "";
}

}  // namespace meshtest
