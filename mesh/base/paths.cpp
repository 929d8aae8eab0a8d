/*
 * Cleans and joins paths as text alone, without looking at the file system, and derives the
 * default places from the environment. An override variable is returned as it stands; a default
 * built from a folder goes through joinPath() and cleanPath().
 */
#include "mesh/base/paths.h"

#include <cstdlib>

namespace mesh {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  // The first dotdot characters of out are the part that ".." cannot remove: the root "/" or
  // leading ".." parts. For "a/../../b", "a" is removed, the second ".." is kept and dotdot
  // becomes 2, and the result is "../b".
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out = "/";
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  // An absolute b does not replace a: "x" and "/y" give "x/y".
  return cleanPath(std::string(a) + "/" + std::string(b));
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string defaultState() {
  if (std::string s = envOr("VESK_MESH_STATE"); !s.empty()) return s;
  return joinPath(envOr("HOME"), ".vesk-mesh");
}

std::string defaultSocket(const std::string& stateDir) {
  if (std::string s = envOr("VESK_MESH_SOCKET"); !s.empty()) return s;
  return joinPath(stateDir.empty() ? defaultState() : stateDir, "mesh.sock");
}

}  // namespace mesh
