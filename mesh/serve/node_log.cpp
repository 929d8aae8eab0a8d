#include "mesh/serve/node_log.h"

#include "mesh/serve/standard_log.h"

namespace mesh {

meshnet::LogSink NodeLog::notices() const {
  return [gate = gate_](const std::string& line) {
    std::lock_guard lock(gate->mu);
    if (!gate->shut) logLine("vesk-mesh: " + line);
  };
}

meshnet::LogSink NodeLog::library() const {
  return [gate = gate_](const std::string& line) {
    std::lock_guard lock(gate->mu);
    if (!gate->shut) logLine(line);
  };
}

void NodeLog::lastLine(const std::string& line) {
  std::lock_guard lock(gate_->mu);
  gate_->shut = true;
  logLine(line);
}

}  // namespace mesh
