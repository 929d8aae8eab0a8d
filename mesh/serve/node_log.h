// The mesh node's two log sinks as `up` gives them: notices for people
// ("vesk-mesh: " in front) and, with --verbose, the library's own log, both
// in the standard log. Once `up` has said that it stopped they fall silent
// for good, so that closing the node adds nothing behind that line.
//
// Safe from many threads.
#pragma once

#include <memory>
#include <mutex>

#include "meshnet/node.h"

namespace mesh {

class NodeLog {
 public:
  [[nodiscard]] meshnet::LogSink notices() const;
  [[nodiscard]] meshnet::LogSink library() const;
  // Logs the line last: a line under way is written before it, none after.
  void lastLine(const std::string& line);

 private:
  struct Gate {
    std::mutex mu;
    bool shut = false;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace mesh
