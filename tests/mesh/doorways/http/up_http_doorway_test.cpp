// The HTTP doorway and the metrics of a real `vesk-mesh up` on a real mesh:
// node alpha forwards port 80 to a web server with CGI (git's HTTP backend,
// a slow download) and port 443 to a TLS web server, both on loopback; node
// beta serves the doorway and its metrics. Real clients (curl, git) reach
// alpha's services by name through beta's doorway.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "mesh_up.h"
#include "socks_support.h"

namespace socks_test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kSlowBytes = 8 << 20;  // what /cgi-bin/slow sends, in 8 steps

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// The clients' environment: the doorway for both schemes, nothing exempt.
std::string proxied(int port) {
  std::string p = "http://127.0.0.1:" + std::to_string(port);
  return "env -u no_proxy -u NO_PROXY -u all_proxy -u ALL_PROXY http_proxy=" + p +
         " https_proxy=" + p + " ";
}

// A scrape read strictly: every line a HELP or TYPE comment of the family
// that follows, or a sample `vesk_mesh_NAME{LABELS} VALUE`; each series once.
std::map<std::string, double> parseMetrics(const std::string& text, std::string& error) {
  static const std::regex comment(R"(# (HELP|TYPE) (vesk_mesh_[a-z_]+) (.+))");
  static const std::regex sample(
      R"((vesk_mesh_[a-z_]+)(\{[a-z_]+="[^"\\\n]*"(,[a-z_]+="[^"\\\n]*")*\})? (-?[0-9]+(\.[0-9]+)?))");
  static const std::regex type(R"(counter|gauge)");
  std::map<std::string, double> out;
  std::map<std::string, std::string> types;
  std::istringstream lines(text);
  if (text.empty() || text.back() != '\n') error = "no final line feed";
  for (std::string line; error.empty() && std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, comment)) {
      if (m[1] == "TYPE") {
        if (!std::regex_match(m[3].str(), type)) error = "type: " + line;
        types[m[2]] = m[3];
      }
    } else if (std::regex_match(line, m, sample)) {
      std::string family = m[1];
      if (!types.contains(family)) error = "sample before its TYPE: " + line;
      if (types[family] == "counter" && !family.ends_with("_total")) error = "counter: " + line;
      std::string series = family + m[2].str();
      if (!out.emplace(series, std::stod(m[4])).second) error = "twice: " + line;
    } else {
      error = "not a line of the format: " + line;
    }
  }
  return out;
}

std::size_t threadsOf(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++n;
  }
  return n;
}

// Reads up to the end of a head (a reply without a body); "" when the
// stream ends or 20 s pass first.
std::string readHead(int fd) {
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos) {
    char c;
    if (::recv(fd, &c, 1, 0) != 1) return "";
    got += c;
  }
  return got;
}

// Reads one answer with a Content-Length body; "" when the stream ends or
// 20 s pass first.
std::string readAnswer(int fd) {
  std::string head = readHead(fd);
  static const std::regex length(R"(\r\nContent-Length: ([0-9]+)\r\n)", std::regex::icase);
  std::smatch m;
  if (!std::regex_search(head, m, length)) return head;
  std::string body = readN(fd, std::stoul(m[1]));
  return head + body;
}

class UpHttpDoorway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!meshNetwork::available()) return;
    // CGI scripts may run as another user: the web folder is readable by all.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-http-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    web_ = tmpl;
    ::chmod(web_.c_str(), 0755);
    std::filesystem::create_directories(web_ + "/www/cgi-bin");
    writeFile(web_ + "/www/hello.txt", "hello through the HTTP doorway\n");
    writeFile(web_ + "/www/cgi-bin/git",
              "#!/bin/sh\nexport GIT_PROJECT_ROOT=" + web_ +
                  "/repos GIT_HTTP_EXPORT_ALL=1 GIT_CONFIG_COUNT=1 "
                  "GIT_CONFIG_KEY_0=safe.directory GIT_CONFIG_VALUE_0='*'\n"
                  "exec /usr/lib/git-core/git-http-backend\n",
              0755);
    writeFile(web_ + "/www/cgi-bin/slow",
              "#!/bin/sh\nprintf 'Content-Type: application/octet-stream\\n\\n'\n"
              "for i in 1 2 3 4 5 6 7 8; do head -c 1048576 /dev/zero; sleep 0.15; done\n",
              0755);
    run("set -e; cd " + web_ +
        " && git init -q --bare repos/proj.git && git init -q src && cd src"
        " && echo 'cloned over the mesh' > README && git add README"
        " && git -c user.name=t -c user.email=t@t commit -qm one"
        " && git push -q ../repos/proj.git HEAD:refs/heads/main"
        " && git -C ../repos/proj.git symbolic-ref HEAD refs/heads/main"
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=alpha -addext subjectAltName=DNS:alpha -keyout ../key.pem -out ../cert.pem"
        " 2>/dev/null");
    webPort_ = freePort();
    web_server_ = new process(
        {"/usr/bin/python3", "-u", "-c",
         "import http.server as h, os, sys\nos.chdir(sys.argv[1])\n"
         "h.test(HandlerClass=h.CGIHTTPRequestHandler, port=int(sys.argv[2]), bind='127.0.0.1')",
         web_ + "/www", std::to_string(webPort_)},
        web_ + "/web.log");
    tlsPort_ = freePort();
    tls_server_ = new process(
        {"/usr/bin/python3", "-u", "-c",
         "import http.server as h, ssl, os, sys, functools\n"
         "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
         "c.load_cert_chain(sys.argv[2] + '/cert.pem', sys.argv[2] + '/key.pem')\n"
         "handler = functools.partial(h.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
         "s = h.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[3])), handler)\n"
         "s.socket = c.wrap_socket(s.socket, server_side=True)\n"
         "print('serving TLS')\ns.serve_forever()",
         web_ + "/www", web_, std::to_string(tlsPort_)},
        web_ + "/tls.log");
    // Answers one request per connection, then ends it without saying so.
    abruptPort_ = freePort();
    abrupt_server_ = new process(
        {"/usr/bin/python3", "-u", "-c",
         "import socket, sys\nl = socket.create_server(('127.0.0.1', int(sys.argv[1])))\n"
         "print('ready')\nn = 0\nwhile True:\n"
         "    c, _ = l.accept()\n    b = b''\n"
         "    while b'\\r\\n\\r\\n' not in b:\n        d = c.recv(4096)\n"
         "        if not d: break\n        b += d\n"
         "    n += 1\n    body = b'answer %d\\n' % n\n"
         "    c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: %d\\r\\n\\r\\n' % len(body) + "
         "body)\n"
         "    c.close()",
         std::to_string(abruptPort_)},
        web_ + "/abrupt.log");
    waitForLine(web_ + "/abrupt.log", "ready");
    waitForLine(web_ + "/web.log", "Serving HTTP");
    waitForLine(web_ + "/tls.log", "serving TLS");

    net_ = new meshNetwork;
    if (!net_->ok()) return;
    alpha_ = &net_->up("alpha",
                       {"--forward", "80=127.0.0.1:" + std::to_string(webPort_), "--forward",
                        "443=127.0.0.1:" + std::to_string(tlsPort_), "--forward",
                        "82=127.0.0.1:" + std::to_string(abruptPort_)},
                       "network port 443");
    proxyPort_ = freePort();
    metricsPort_ = freePort();
    ::setenv("VESK_MESH_HTTP_PROXY", ("127.0.0.1:" + std::to_string(proxyPort_)).c_str(), 1);
    ::setenv("VESK_MESH_METRICS", ("127.0.0.1:" + std::to_string(metricsPort_)).c_str(), 1);
    beta_ = &net_->up("beta", {}, "HTTP doorway on");
    ::unsetenv("VESK_MESH_HTTP_PROXY");
    ::unsetenv("VESK_MESH_METRICS");
  }
  static void TearDownTestSuite() {
    delete net_;
    delete tls_server_;
    delete abrupt_server_;
    delete web_server_;
    if (!web_.empty()) std::filesystem::remove_all(web_);
  }
  void SetUp() override {
    if (!meshNetwork::available()) GTEST_SKIP() << "vesk-mesh and vesk-mesh-control not built";
    ASSERT_TRUE(net_->ok()) << "control server did not start";
    ASSERT_FALSE(alpha_->ipv4.empty()) << readFile(alpha_->log);
    ASSERT_FALSE(beta_->ipv4.empty()) << readFile(beta_->log);
    ASSERT_NE(readFile(beta_->log).find("HTTP doorway on"), std::string::npos)
        << readFile(beta_->log);
  }

  static std::map<std::string, double> scrape() {
    auto r =
        run("curl -sS --max-time 10 http://127.0.0.1:" + std::to_string(metricsPort_) + "/metrics");
    EXPECT_EQ(r.status, 0);
    std::string error;
    auto m = parseMetrics(r.out, error);
    EXPECT_EQ(error, "") << r.out;
    return m;
  }

  static inline std::string web_;
  static inline process* web_server_ = nullptr;
  static inline process* tls_server_ = nullptr;
  static inline process* abrupt_server_ = nullptr;
  static inline meshNetwork* net_ = nullptr;
  static inline meshNetwork::node* alpha_ = nullptr;
  static inline meshNetwork::node* beta_ = nullptr;
  static inline int webPort_ = 0, tlsPort_ = 0, abruptPort_ = 0, proxyPort_ = 0, metricsPort_ = 0;
};

TEST_F(UpHttpDoorway, CurlAndGitReachAPeersServicesAndTheMetricsFollow) {
  const std::string alphaPath = "vesk_mesh_peer_path{peer=\"alpha\",path=\"direct\"}";
  const std::string received = "vesk_mesh_peer_received_bytes_total{peer=\"alpha\"}";
  const std::string sent = "vesk_mesh_peer_sent_bytes_total{peer=\"alpha\"}";
  auto before = scrape();
  EXPECT_EQ(before["vesk_mesh_control_connected"], 1);
  EXPECT_EQ(before["vesk_mesh_state{state=\"Running\"}"], 1);
  ASSERT_TRUE(before.contains(alphaPath));
  EXPECT_EQ(before[alphaPath], 0) << "no session yet";
  EXPECT_EQ(before[received], 0);

  // curl -x: two requests on one connection to the doorway.
  auto plain = run("curl -sS --max-time 20 -x 127.0.0.1:" + std::to_string(proxyPort_) +
                   " -w '[%{http_code} %{num_connects}]\\n' http://alpha/hello.txt"
                   " http://ALPHA.mesh.internal:80/hello.txt");
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out,
            "hello through the HTTP doorway\n[200 1]\nhello through the HTTP doorway\n[200 0]\n");

  // A peer's service that ends each kept connection unannounced: the
  // doorway dials again and the client's connection goes on.
  auto abrupt =
      run("curl -sS --max-time 20 -x 127.0.0.1:" + std::to_string(proxyPort_) +
          " -w '[%{num_connects}]\\n' http://alpha:82/1 http://alpha:82/2 http://alpha:82/3");
  EXPECT_EQ(abrupt.out, "answer 1\n[1]\nanswer 2\n[0]\nanswer 3\n[0]\n");

  // https_proxy: a TLS session with the peer's own certificate, end to end.
  auto tls = run(proxied(proxyPort_) + "curl -sS --max-time 20 --cacert " + web_ +
                 "/cert.pem https://alpha/hello.txt");
  EXPECT_EQ(tls.status, 0);
  EXPECT_EQ(tls.out, "hello through the HTTP doorway\n");

  // git over smart HTTP: a GET, then a POST with a body, through http_proxy.
  auto git = run(proxied(proxyPort_) + "git clone -q http://alpha/cgi-bin/git/proj.git " + web_ +
                 "/clone 2>&1 && cat " + web_ + "/clone/README");
  EXPECT_EQ(git.status, 0) << git.out;
  EXPECT_NE(git.out.find("cloned over the mesh\n"), std::string::npos) << git.out;

  // A download that the peer sends in steps: the bytes received grow while
  // it runs, and the path shows direct.
  auto start = scrape();
  EXPECT_EQ(start[alphaPath], 1);
  EXPECT_GT(start[sent], 0);
  std::thread download([&] {
    auto r = run("curl -sS --max-time 60 -x 127.0.0.1:" + std::to_string(proxyPort_) +
                 " -o /dev/null -w '%{size_download}' http://alpha/cgi-bin/slow");
    EXPECT_EQ(r.out, std::to_string(kSlowBytes));
  });
  bool seenMidway = false;
  for (auto end = std::chrono::steady_clock::now() + 60s;
       !seenMidway && std::chrono::steady_clock::now() < end;) {
    double got = scrape()[received] - start[received];
    seenMidway = got > 0 && got < kSlowBytes;
    if (!seenMidway) std::this_thread::sleep_for(20ms);
  }
  download.join();
  EXPECT_TRUE(seenMidway) << "no scrape saw the download under way";
  auto after = scrape();
  EXPECT_GE(after[received] - start[received], kSlowBytes);
  // A client that goes in the middle of an answer, larger than what the
  // doorway holds, that the peer is still sending.
  int gone = connectTo("127.0.0.1", proxyPort_);
  ASSERT_GE(gone, 0);
  sendAll(gone, "GET http://alpha/cgi-bin/slow HTTP/1.1\r\nHost: alpha\r\n\r\n", false);
  EXPECT_TRUE(readHead(gone).starts_with("HTTP/1.1 200 "));
  EXPECT_EQ(readN(gone, 1 << 20).size(), std::size_t{1} << 20);
  ::close(gone);
  // The streams end once both sides have closed them: the doorway's too,
  // as soon as its client has gone.
  const std::string open = "vesk_mesh_peer_streams_open{peer=\"alpha\"}";
  for (auto end = std::chrono::steady_clock::now() + 10s;
       after[open] != 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
    after = scrape();
  }
  EXPECT_EQ(after[open], 0);
  EXPECT_GE(after["vesk_mesh_peer_punch_successes_total{peer=\"alpha\"}"], 1);
  EXPECT_GE(after["vesk_mesh_peer_punch_attempts_total{peer=\"alpha\"}"],
            after["vesk_mesh_peer_punch_successes_total{peer=\"alpha\"}"]);
  EXPECT_GT(after["vesk_mesh_peer_rtt_seconds{peer=\"alpha\"}"], 0);
}

TEST_F(UpHttpDoorway, RefusalsGetTheirStatusAndOneLineAndTheDoorwayGoesOn) {
  struct refusal {
    const char* what;
    std::string request;
    std::string status;  // the status line's start
    std::string body;    // "" when any
  };
  const std::string outside = "127.0.0.1:" + std::to_string(webPort_);
  const refusal cases[] = {
      {"a name that is no peer",
       "GET http://nosuch/ HTTP/1.1\r\nHost: nosuch\r\nConnection: close\r\n\r\n", "HTTP/1.1 502 ",
       "no computer named \"nosuch\" on this network\n"},
      {"CONNECT to a name that is no peer", "CONNECT nosuch:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 502 ",
       "no computer named \"nosuch\" on this network\n"},
      {"a port the peer does not forward",
       "GET http://alpha:81/ HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 502 ",
       "dial tcp " + alpha_->ipv4 + ":81: connection refused\n"},
      // A service of this computer that answers there is never dialled.
      {"an address outside the mesh",
       "GET http://" + outside + "/hello.txt HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 502 ", "dial tcp " + outside + ": no route to host\n"},
      {"origin form", "GET /hello.txt HTTP/1.1\r\nHost: alpha\r\n\r\n", "HTTP/1.1 400 ", ""},
      {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 ", ""},
      {"a bare line feed", "GET http://alpha/ HTTP/1.1\nHost: alpha\n\n", "HTTP/1.1 400 ", ""},
      {"a head over 16 KiB",
       "GET http://alpha/ HTTP/1.1\r\nX-Pad: " + std::string(17000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 ", ""},
  };
  for (const auto& c : cases) {
    int fd = connectTo("127.0.0.1", proxyPort_);
    ASSERT_GE(fd, 0);
    sendAll(fd, c.request, false);
    std::string answer = readAll(fd);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with(c.status)) << c.what << ": " << answer;
    if (!c.body.empty()) {
      auto at = answer.find("\r\n\r\n");
      EXPECT_EQ(at == std::string::npos ? "" : answer.substr(at + 4), c.body) << c.what;
    }
  }
  EXPECT_NE(waitForLine(beta_->log, "vesk-mesh http: nosuch:80: no computer named"), "");
  // A 502 leaves a kept connection open for the next request.
  int fd = connectTo("127.0.0.1", proxyPort_);
  ASSERT_GE(fd, 0);
  sendAll(fd,
          "GET http://nosuch/ HTTP/1.1\r\nHost: nosuch\r\n\r\n"
          "GET http://alpha/hello.txt HTTP/1.1\r\nHost: alpha\r\nConnection: close\r\n\r\n",
          false);
  std::string both = readAll(fd);
  ::close(fd);
  EXPECT_TRUE(both.starts_with("HTTP/1.1 502 ")) << both;
  EXPECT_NE(both.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << both;
  EXPECT_TRUE(both.ends_with("\r\n\r\nhello through the HTTP doorway\n")) << both;
  // curl sees the refusal as an answer, and the doorway still serves.
  auto refused = run("curl -s --max-time 20 -x 127.0.0.1:" + std::to_string(proxyPort_) +
                     " -w '%{http_code}' http://nosuch/");
  EXPECT_EQ(refused.out, "no computer named \"nosuch\" on this network\n502");
  auto served = run("curl -sS --max-time 20 -x 127.0.0.1:" + std::to_string(proxyPort_) +
                    " http://alpha/hello.txt");
  EXPECT_EQ(served.out, "hello through the HTTP doorway\n");
}

TEST_F(UpHttpDoorway, ManyClientsTakeNoThread) {
  constexpr int kTunnels = 500, kWaiting = 100, kKeptAlive = 50;
  auto tunnel = [] {
    int fd = connectTo("127.0.0.1", proxyPort_);
    EXPECT_GE(fd, 0);
    if (fd < 0) return fd;
    sendAll(fd, "CONNECT alpha:80 HTTP/1.1\r\nHost: alpha:80\r\n\r\n", false);
    EXPECT_EQ(readHead(fd), "HTTP/1.1 200 Connection established\r\n\r\n");
    return fd;
  };
  auto get = [](int fd) {
    sendAll(fd, "GET /hello.txt HTTP/1.1\r\nHost: alpha\r\n\r\n", false);
    return readAll(fd);  // the web server ends each connection after its answer
  };
  // The session to alpha stands before the count.
  int first = tunnel();
  ASSERT_GE(first, 0);
  EXPECT_TRUE(get(first).ends_with("\r\n\r\nhello through the HTTP doorway\n"));
  ::close(first);
  const pid_t beta = beta_->proc->pid();
  const std::size_t idle = threadsOf(beta);

  // Clients that have not sent a request yet, and tunnels held open.
  std::vector<int> waiting, tunnels;
  for (int i = 0; i < kWaiting; ++i) waiting.push_back(connectTo("127.0.0.1", proxyPort_));
  for (int i = 0; i < kTunnels; ++i) tunnels.push_back(tunnel());
  // Clients whose connections are kept after an answer to an absolute-form
  // request.
  const std::string hello = "GET http://alpha/hello.txt HTTP/1.1\r\nHost: alpha\r\n\r\n";
  std::vector<int> kept;
  int answeredFirst = 0;
  for (int i = 0; i < kKeptAlive; ++i) {
    kept.push_back(connectTo("127.0.0.1", proxyPort_));
    if (kept.back() < 0) continue;
    sendAll(kept.back(), hello, false);
    answeredFirst += readAnswer(kept.back()).ends_with("\r\n\r\nhello through the HTTP doorway\n");
  }
  EXPECT_EQ(answeredFirst, kKeptAlive);
  EXPECT_EQ(threadsOf(beta), idle) << "the loops carry them all";
  // Each goes on with two pipelined requests (the web server ends its
  // connections after each answer, so the second is dialled anew).
  int answeredBoth = 0;
  for (int fd : kept) {
    if (fd < 0) continue;
    sendAll(
        fd,
        hello + "GET http://alpha/hello.txt HTTP/1.1\r\nHost: alpha\r\nConnection: close\r\n\r\n",
        false);
    std::string both = readAll(fd);
    ::close(fd);
    auto second = both.find("HTTP/1.1 200 OK\r\n", 1);
    answeredBoth += both.starts_with("HTTP/1.1 200 OK\r\n") && second != std::string::npos &&
                    both.ends_with("\r\n\r\nhello through the HTTP doorway\n") &&
                    both.substr(0, second).ends_with("\r\n\r\nhello through the HTTP doorway\n");
  }
  EXPECT_EQ(answeredBoth, kKeptAlive);
  // Every tunnel still carries its own request and answer.
  int answered = 0;
  for (int fd : tunnels) {
    if (fd < 0) continue;
    answered += get(fd).ends_with("\r\n\r\nhello through the HTTP doorway\n");
    ::close(fd);
  }
  EXPECT_EQ(answered, kTunnels);
  // A waiting client is served as any other.
  for (int fd : waiting) {
    if (fd >= 0 && fd != waiting.back()) ::close(fd);
  }
  ASSERT_GE(waiting.back(), 0);
  sendAll(waiting.back(),
          "GET http://alpha/hello.txt HTTP/1.1\r\nHost: alpha\r\nConnection: close\r\n\r\n", false);
  EXPECT_TRUE(readAll(waiting.back()).ends_with("\r\n\r\nhello through the HTTP doorway\n"));
  ::close(waiting.back());
}

}  // namespace
}  // namespace socks_test
