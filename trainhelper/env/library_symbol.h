// Taking functions out of a shared library that the helper loads with
// dlopen on first use (libcurl for posts, libcrypto for signatures), so that
// commands that need neither start without them.
#pragma once

#include <dlfcn.h>

#include <cstring>

namespace trainhelper {

// Sets into (a function pointer) to the symbol name of the library handle
// lib; false, into unchanged, when the library has no such symbol.
template <typename F>
[[nodiscard]] bool lookUp(void* lib, const char* name, F& into) {
  void* p = dlsym(lib, name);
  if (p == nullptr) return false;
  static_assert(sizeof into == sizeof p);
  std::memcpy(&into, &p, sizeof p);
  return true;
}

}  // namespace trainhelper
