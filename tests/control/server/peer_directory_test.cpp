// The peer directory's deltas: a recipient's full list with the deltas after
// it makes the full list of the end, their numbers have no gaps, and a pile
// of deltas bigger than a list is not sent.
#include "control/server/peer_directory.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>

namespace control {
namespace {

NodeRecord node(int n, const std::string& id) {
  NodeRecord r;
  r.id = id;
  r.name = "node" + std::to_string(n);
  r.nodeKey.assign(31, 'k');  // std::string + char: a false -Warray-bounds of GCC 12 here
  r.nodeKey.push_back(static_cast<char>('a' + n));
  r.os = "linux";
  r.ipv4 = "100.64.0." + std::to_string(n);
  r.ipv6 = "fd00::" + std::to_string(n);
  return r;
}

// What is queued, line by line.
std::vector<std::string> lines(OutQueue& q) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  auto s = Stream::make(Fd(fds[0]), nullptr);
  EXPECT_TRUE(s);
  Fd reader(fds[1]);
  std::string bytes;
  char buf[65536];
  while (!q.empty()) {
    EXPECT_NE(q.flush(**s), Io::Failed);
    for (ssize_t n; (n = ::read(reader.get(), buf, sizeof buf)) > 0;) bytes.append(buf, n);
  }
  std::vector<std::string> out;
  for (std::size_t at = 0, nl; (nl = bytes.find('\n', at)) != std::string::npos; at = nl + 1) {
    out.push_back(bytes.substr(at, nl - at));
  }
  return out;
}

// A recipient's list as it applies the lines: by id, each entry as rendered.
struct Recipient {
  std::map<std::string, std::string> list;
  std::uint64_t seq = 0;
  void apply(const std::string& line) {
    auto m = meshproto::parseServerMessage(line);
    ASSERT_TRUE(m) << line;
    if (auto* p = std::get_if<meshproto::PeersMsg>(&*m)) {
      ASSERT_TRUE(p->seq);
      list.clear();
      for (const auto& n : p->peers) list[n.id] = renderNode(n);
      seq = *p->seq;
    } else if (auto* d = std::get_if<meshproto::PeerMsg>(&*m)) {
      ASSERT_EQ(d->seq, seq + 1) << line;
      seq = d->seq;
      std::erase_if(list, [&](const auto& e) {
        return e.first == d->node.id || e.second.find(d->node.keyHex) != std::string::npos;
      });
      if (d->node.name != "node0") list[d->node.id] = renderNode(d->node);  // not its own
    } else if (auto* g = std::get_if<meshproto::PeerGoneMsg>(&*m)) {
      ASSERT_EQ(g->seq, seq + 1) << line;
      seq = g->seq;
      list.erase(g->id);
    } else {
      FAIL() << line;
    }
  }
};

// The online count follows every way a node goes online or stops being
// so: a repeated state, a record replaced, a node removed while online.
TEST(PeerDirectory, TheOnlineCountFollowsOnlineStateReplacementAndRemoval) {
  PeerDirectory d("mesh.test");
  NodeRecord a = node(1, "a"), b = node(2, "b");
  d.put(a);
  d.put(b);
  struct Step {
    std::function<void()> act;
    std::size_t online;
  };
  const Step steps[] = {
      {[&] { d.setOnline(a.nodeKey, true); }, 1},  {[&] { d.setOnline(a.nodeKey, true); }, 1},
      {[&] { d.setOnline(b.nodeKey, true); }, 2},  {[&] { d.put(a); }, 2},
      {[&] { d.setOnline(b.nodeKey, false); }, 1}, {[&] { d.erase(a.nodeKey); }, 0},
      {[&] { d.setOnline(a.nodeKey, true); }, 0},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    steps[i].act();
    EXPECT_EQ(d.onlineCount(), steps[i].online) << "step " << i;
  }
}

TEST(PeerDirectory, AListAndTheDeltasAfterItMakeTheListOfTheEnd) {
  const std::string self = node(0, "r").nodeKey;
  struct Case {
    const char* what;
    std::function<void(PeerDirectory&)> change;
  };
  const Case cases[] = {
      {"join", [](PeerDirectory& d) { d.put(node(2, "b")); }},
      {"endpoints, then offline in a later batch",
       [](PeerDirectory& d) {
         d.setEndpoints(node(1, "a").nodeKey, {"192.0.2.1:41641"});
         d.publish();
         d.setOnline(node(1, "a").nodeKey, false);
       }},
      {"removal", [](PeerDirectory& d) { d.erase(node(1, "a").nodeKey); }},
      {"removed and registered again under the same key",
       [](PeerDirectory& d) {
         d.erase(node(1, "a").nodeKey);
         d.put(node(1, "a2"));
       }},
      {"joined and removed between two rounds",
       [](PeerDirectory& d) {
         d.put(node(3, "c"));
         d.erase(node(3, "c").nodeKey);
       }},
      {"the recipient's own record", [&](PeerDirectory& d) { d.setOnline(self, false); }},
  };
  for (const Case& c : cases) {
    PeerDirectory dir("mesh.internal");
    dir.put(node(0, "r"));
    dir.put(node(1, "a"));
    dir.setOnline(self, true);
    dir.setOnline(node(1, "a").nodeKey, true);
    OutQueue q;
    dir.queuePeers(self, q, true, false);
    Recipient r;
    for (const auto& l : lines(q)) r.apply(l);
    const std::uint64_t before = r.seq;

    c.change(dir);
    dir.publish();
    ASSERT_TRUE(dir.queueDeltas(r.seq, q)) << c.what;
    for (const auto& l : lines(q)) r.apply(l);
    EXPECT_EQ(r.seq, dir.seq()) << c.what;
    EXPECT_GT(r.seq, before) << c.what;

    Recipient fresh;
    dir.queuePeers(self, q, true, false);
    for (const auto& l : lines(q)) fresh.apply(l);
    EXPECT_EQ(r.list, fresh.list) << c.what;
    EXPECT_EQ(fresh.seq, dir.seq()) << c.what;
  }
}

TEST(PeerDirectory, APileOfDeltasBiggerThanAListIsNotSent) {
  PeerDirectory dir("mesh.internal");
  for (int n = 0; n < 4; ++n) dir.put(node(n, "n" + std::to_string(n)));
  OutQueue q;
  dir.queuePeers(node(0, "n0").nodeKey, q, true, false);
  const std::uint64_t listed = dir.seq();
  (void)lines(q);
  // Each round changes one node; a round is one delta of a record's size.
  auto rounds = [&](int count) {
    for (int i = 0; i < count; ++i) {
      dir.setEndpoints(node(1, "n1").nodeKey, {"192.0.2.1:" + std::to_string(1000 + i)});
      dir.publish();
    }
  };
  rounds(10);
  EXPECT_TRUE(dir.queueDeltas(listed, q));
  EXPECT_EQ(lines(q).size(), 10u);
  rounds(200);  // some 60 KiB: more than 16 KiB and than a list of four
  EXPECT_FALSE(dir.queueDeltas(listed, q));
  EXPECT_TRUE(q.empty());
  const std::uint64_t recent = dir.seq();
  rounds(3);
  EXPECT_TRUE(dir.queueDeltas(recent, q));
  EXPECT_EQ(lines(q).size(), 3u);
}

// A list in parts, for every recipient (the first record of a part, one
// inside, the last, none at all): short lines whose records, put together,
// are the one-line list's, the last line numbered and every other saying
// "more".
TEST(PeerDirectory, AListInPartsIsTheOneLineListInShortLines) {
  PeerDirectory dir("mesh.internal");
  std::vector<std::string> keys;
  for (int n = 0; n < 600; ++n) {
    NodeRecord r;
    r.id = "id" + std::to_string(n);
    r.name = "node" + std::to_string(n);
    r.nodeKey.assign(32, 'k');
    r.nodeKey[30] = static_cast<char>(n >> 8);
    r.nodeKey[31] = static_cast<char>(n & 0xff);
    r.os = "linux";
    r.ipv4 = "100.64." + std::to_string(n >> 8) + "." + std::to_string(n & 0xff);
    r.ipv6 = "fd00::" + std::to_string(n + 1);
    dir.put(r);
    keys.push_back(r.nodeKey);
  }
  keys.push_back("not a node's key");
  const std::string head(meshproto::peersHead());
  const std::string partTail(meshproto::peersPartTail());
  for (const std::string& recipient : keys) {
    OutQueue q;
    dir.queuePeers(recipient, q, true, false);
    const auto one = lines(q);
    ASSERT_EQ(one.size(), 1u);
    const std::string tail = meshproto::peersTail(dir.seq());
    const std::string whole =
        one[0].substr(head.size(), one[0].size() + 1 - head.size() - tail.size());
    dir.queuePeers(recipient, q, true, true);
    const auto parts = lines(q);
    ASSERT_GT(parts.size(), 3u);
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::string& line = parts[i];
      ASSERT_LE(line.size(), meshproto::kMaxLineBytes);
      const std::string& end = i + 1 < parts.size() ? partTail : tail;
      ASSERT_TRUE(line.starts_with(head) && (line + "\n").ends_with(end)) << line;
      std::string records = line.substr(head.size(), line.size() + 1 - head.size() - end.size());
      if (!joined.empty() && !records.empty()) joined.push_back(',');
      joined += records;
    }
    ASSERT_EQ(joined, whole) << "recipient " << testing::PrintToString(recipient);
  }
  // The lines parse, as a node reads them.
  OutQueue q;
  dir.queuePeers(keys[0], q, true, true);
  std::size_t records = 0;
  for (const std::string& line : lines(q)) {
    auto m = meshproto::parseServerMessage(line);
    ASSERT_TRUE(m) << m.error().message;
    records += std::get<meshproto::PeersMsg>(*m).peers.size();
  }
  EXPECT_EQ(records, 599u);
}

// Under a policy each node's list, kept from its first list and every
// round's lines, is after every step exactly what the rules connect it with
// (worked out by brute force from the protocol library's matching), its
// numbers have no gaps, and its rules line names the version in force.
TEST(PeerDirectory, UnderAPolicyEveryNodesListIsWhatTheRulesConnectItWith) {
  PeerDirectory d("mesh.test");
  std::vector<NodeRecord> nodes;
  const std::vector<std::vector<std::string>> tags = {{"runner"}, {"runner"}, {"laptop"},
                                                      {"db"},     {},         {"runner", "laptop"}};
  for (int i = 0; i < 6; ++i) {
    nodes.push_back(node(i + 1, "id" + std::to_string(i)));  // canonical addresses
    nodes.back().tags = tags[static_cast<std::size_t>(i)];
    d.put(nodes.back());
  }
  std::vector<meshproto::AccessRule> rules;
  std::int64_t version = 0;
  auto setPolicy = [&](const char* text) {
    auto p = meshproto::parseAccessPolicy(text);
    ASSERT_TRUE(p) << p.error().message;
    rules = p->rules;
    d.setPolicy(++version, *p);
  };
  struct Held {
    std::map<std::string, std::string> list;  // id -> NODE
    std::uint64_t seq = 0;
    std::string klass;
    std::int64_t rulesVersion = 0;
  };
  std::map<std::string, Held> held;  // by node key
  auto apply = [&](Held& h, const std::string& selfId, const std::string& text, bool numbered) {
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      auto m = meshproto::parseServerMessage(text.substr(at, nl - at));
      ASSERT_TRUE(m);
      if (auto* r = std::get_if<meshproto::RulesMsg>(&*m)) {
        if (numbered) {
          ASSERT_EQ(r->seq, h.seq + 1);
          h.seq = *r->seq;
        }
        h.rulesVersion = static_cast<std::int64_t>(r->version);
      } else if (auto* p = std::get_if<meshproto::PeersMsg>(&*m)) {
        h.list.clear();
        for (const auto& n : p->peers) h.list[n.id] = renderNode(n);
        h.seq = p->seq.value_or(0);
      } else if (auto* c = std::get_if<meshproto::PeerMsg>(&*m)) {
        ASSERT_EQ(c->seq, h.seq + 1);
        h.seq = c->seq;
        if (c->node.id != selfId) h.list[c->node.id] = renderNode(c->node);
      } else if (auto* g = std::get_if<meshproto::PeerGoneMsg>(&*m)) {
        ASSERT_EQ(g->seq, h.seq + 1);
        h.seq = g->seq;
        h.list.erase(g->id);
      }
    }
  };
  int fullLists = 0;
  auto fullList = [&](const NodeRecord& r) {
    ++fullLists;
    Held& h = held[r.nodeKey];
    OutQueue q;
    q.push(d.rulesLine(r.nodeKey));
    d.queueClassPeers(r.nodeKey, d.classOf(r.nodeKey), q, h.seq, false);
    std::string text;
    for (const std::string& l : lines(q)) text += l + "\n";
    apply(h, r.id, text, false);
    h.klass = d.classOf(r.nodeKey);
    h.rulesVersion = d.policyVersion();
  };
  auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    d.publishAccess();
    for (const NodeRecord& r : nodes) {
      if (!d.contains(r.nodeKey)) continue;
      Held& h = held[r.nodeKey];
      if (h.rulesVersion == 0) {
        fullList(r);
      } else {
        std::uint64_t seq = h.seq;
        auto text = d.accessDeltas(r.nodeKey, h.klass, h.rulesVersion, seq);
        if (!text) {
          fullList(r);
        } else {
          apply(h, r.id, *text, true);
          EXPECT_EQ(h.seq, seq) << r.name;  // the number it goes on from
          h.klass = d.classOf(r.nodeKey);
        }
      }
      EXPECT_EQ(h.rulesVersion, version) << r.name;
      const meshproto::NodeFacts self{r.name, d.record(r.nodeKey)->tags};
      std::map<std::string, std::string> want;
      for (const NodeRecord& o : nodes) {
        if (o.nodeKey == r.nodeKey || !d.contains(o.nodeKey)) continue;
        const meshproto::NodeFacts peer{o.name, d.record(o.nodeKey)->tags};
        if (meshproto::connected(rules, self, peer)) want[o.id] = renderNode(d.view(o.nodeKey));
      }
      EXPECT_EQ(h.list, want) << r.name;
    }
  };
  setPolicy(R"({"rules": [{"from": ["tag:laptop"], "to": ["tag:runner:22"]},
                          {"from": ["node:node4"], "to": ["tag:db:5432"]}]})");
  check("the first policy");
  nodes[2].tags = {};
  d.put(nodes[2]);
  check("laptop loses its tag");
  d.setEndpoints(nodes[0].nodeKey, {"192.0.2.1:1"});
  check("a runner's endpoints");
  setPolicy(R"({"rules": [{"from": ["tag:runner"], "to": ["tag:db:5432", "node:node2:80"]}]})");
  check("a new policy naming node2");
  nodes[3].tags = {"runner"};
  d.put(nodes[3]);
  d.setOnline(nodes[1].nodeKey, true);
  check("db becomes a runner, a runner online");
  d.erase(nodes[5].nodeKey);
  check("a node removed");
  setPolicy(R"({"rules": [{"from": ["*"], "to": ["tag:db:*"]}]})");
  nodes[4].tags = {"db"};
  d.put(nodes[4]);
  check("everyone to db, node4 a db in the same round");
  setPolicy(R"({"rules": []})");
  check("empty rules");
  EXPECT_EQ(fullLists, 6);  // the first policy's; every change after it went as deltas
}

}  // namespace
}  // namespace control
