#include "mesh_up.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace socks_test {

namespace {

#ifdef VESK_MESH_BIN
constexpr const char* kMeshBin = VESK_MESH_BIN;
#else
constexpr const char* kMeshBin = "";
#endif
#ifdef VESK_CONTROL_BIN
constexpr const char* kControlBin = VESK_CONTROL_BIN;
#else
constexpr const char* kControlBin = "";
#endif

// Runs a command and gives its standard output.
std::string output(const std::vector<std::string>& argv) {
  std::string command;
  for (const auto& a : argv) command += "'" + a + "' ";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The text after `after` up to the next blank or `end` in line.
std::string field(const std::string& line, const std::string& after, char end) {
  auto at = line.find(after);
  if (at == std::string::npos) return "";
  at += after.size();
  auto stop = line.find_first_of(std::string(" ") + end, at);
  return line.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
}

}  // namespace

process::~process() {
  if (program_.pid() <= 0) return;
  program_.signal(SIGTERM);
  // The program's own destructor kills what is still running after 10 s.
  for (int i = 0; i < 1000 && !program_.exited(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string waitForLine(const std::string& path, const std::string& part,
                        std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::istringstream lines(readFile(path));
    for (std::string line; std::getline(lines, line);)
      if (line.find(part) != std::string::npos) return line;
    if (std::chrono::steady_clock::now() >= end) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool meshNetwork::available() {
  return *kMeshBin != '\0' && *kControlBin != '\0';
}

meshNetwork::meshNetwork(bool loopbackEndpoints) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-socks-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return;
  dir_ = tmpl;
  std::string log = dir_ + "/control.log";
  std::vector<std::string> argv{kControlBin,   "serve",   "--listen",
                                "127.0.0.1:0", "--state", dir_ + "/control"};
  if (loopbackEndpoints) argv.push_back("--allow-loopback-endpoints");
  control_ = std::make_unique<process>(argv, log);
  std::string line = waitForLine(log, "listening on ");
  std::string address = field(line, "listening on ", ' ');
  if (!address.empty()) controlURL_ = "http://" + address;
}

meshNetwork::~meshNetwork() {
  nodes_.clear();
  control_.reset();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

meshNetwork::node& meshNetwork::up(const std::string& name, const std::vector<std::string>& extra,
                                   const std::string& ready) {
  std::string key = output({kControlBin, "authkey", "--state", dir_ + "/control"});
  node& n = nodes_.emplace_back();
  n.name = name;
  n.log = dir_ + "/" + name + ".log";
  std::vector<std::string> argv{kMeshBin, "up",      "--control",       controlURL_, "--name",
                                name,     "--state", dir_ + "/" + name, "--authkey", key};
  argv.insert(argv.end(), extra.begin(), extra.end());
  n.proc = std::make_unique<process>(argv, n.log);
  std::string start = waitForLine(n.log, "on the network as " + name + " [");
  n.ipv4 = field(start, "as " + name + " [", ']');
  n.ipv6 = field(start, "as " + name + " [" + n.ipv4 + " ", ']');
  if (!ready.empty()) waitForLine(n.log, ready);
  return n;
}

}  // namespace socks_test
