// post() over libcurl, and the poster that calls it. The library is loaded on the first post only,
// so that commands that post nothing start without it.
#include <curl/curl.h>
#include <dlfcn.h>

#include <climits>

#include "env/env.h"
#include "env/library_symbol.h"
#include "env/post.h"

namespace trainhelper {

namespace {

// The pointer types come from curl's header through decltype, which names the functions without
// calling them or needing them at link time. A non-empty loadError means the pointers must not be
// used.
struct curlLibrary {
  decltype(&curl_global_init) globalInit = nullptr;
  decltype(&curl_easy_init) init = nullptr;
  decltype(&curl_easy_setopt) setopt = nullptr;
  decltype(&curl_easy_perform) perform = nullptr;
  decltype(&curl_easy_getinfo) getinfo = nullptr;
  decltype(&curl_easy_cleanup) cleanup = nullptr;
  decltype(&curl_easy_strerror) strerror = nullptr;
  decltype(&curl_slist_append) slistAppend = nullptr;
  decltype(&curl_slist_free_all) slistFree = nullptr;
  std::string loadError;
};

const curlLibrary& library() {
  // Runs once, on the first call; a failed load is kept as well, so later posts get the same error
  // without another try.
  static const curlLibrary lib = [] {
    curlLibrary c;
    void* h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* why = dlerror();
      c.loadError = std::string("load libcurl: ") + (why ? why : "unknown error");
      return c;
    }
    // The chain stops at the first missing name and leaves the later pointers null, which is why
    // callers test loadError before they use any.
    bool ok =
        lookUp(h, "curl_global_init", c.globalInit) && lookUp(h, "curl_easy_init", c.init) &&
        lookUp(h, "curl_easy_setopt", c.setopt) && lookUp(h, "curl_easy_perform", c.perform) &&
        lookUp(h, "curl_easy_getinfo", c.getinfo) && lookUp(h, "curl_easy_cleanup", c.cleanup) &&
        lookUp(h, "curl_easy_strerror", c.strerror) &&
        lookUp(h, "curl_slist_append", c.slistAppend) &&
        lookUp(h, "curl_slist_free_all", c.slistFree);
    if (!ok) {
      c.loadError = "load libcurl: missing functions";
    } else if (c.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      c.loadError = "libcurl: initialisation failed";
    }
    return c;  // the library stays loaded until the process ends
  }();
  return lib;
}

// curl counts whole milliseconds and takes 0 as "no limit": round up, at
// least 1.
long limitMs(std::chrono::nanoseconds limit) {
  auto ns = limit.count();
  if (ns <= 0) return 1;
  // 1,500,000 ns gives 1 + 1 = 2 ms, and 400 ns gives 0 + 1 = 1 ms, so a short limit never turns
  // into no limit.
  auto ms = ns / 1000000 + (ns % 1000000 != 0 ? 1 : 0);
  return ms > LONG_MAX ? LONG_MAX : static_cast<long>(ms);
}

// curl may call this many times for one answer. It must return the full byte count, since any
// other number makes curl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* into) {
  static_cast<std::string*>(into)->append(data, size * count);
  return size * count;
}

// The handle and header list, released on every way out.
struct exchange {
  const curlLibrary& lib;
  CURL* handle = nullptr;
  curl_slist* headers = nullptr;
  ~exchange() {
    // The handle goes first because it still refers to the header list, which curl doesn't copy.
    if (handle) lib.cleanup(handle);
    if (headers) lib.slistFree(headers);
  }
};

}  // namespace

Result<reply> post(const std::string& url, std::string_view body, std::chrono::nanoseconds limit) {
  const curlLibrary& lib = library();
  if (!lib.loadError.empty()) return fail(lib.loadError);
  exchange x{lib};
  x.handle = lib.init();
  if (x.handle == nullptr) return fail("libcurl: can't make a handle");
  x.headers = lib.slistAppend(nullptr, "Content-Type: application/json");
  if (x.headers == nullptr) return fail("libcurl: can't make the header list");

  reply r;
  char why[CURL_ERROR_SIZE] = {};
  const long ms = limitMs(limit);
  CURL* h = x.handle;
  lib.setopt(h, CURLOPT_ERRORBUFFER, why);
  lib.setopt(h, CURLOPT_URL, url.c_str());
  lib.setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Asks for HTTP/2 over TLS only, while plain http stays on HTTP/1.1. The cast matters because
  // setopt is variadic and reads a long here.
  lib.setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // An empty proxy text turns proxies off, including those that curl would take from environment
  // variables.
  lib.setopt(h, CURLOPT_PROXY, "");
  lib.setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
  // This limit covers the whole transfer, connecting included, so the two limits don't add up.
  lib.setopt(h, CURLOPT_TIMEOUT_MS, ms);
  lib.setopt(h, CURLOPT_POST, 1L);
  // curl keeps only the pointer, so body must stay valid until perform returns. The explicit size
  // lets it hold zero bytes and go without a terminating one.
  lib.setopt(h, CURLOPT_POSTFIELDS, body.data());
  lib.setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  lib.setopt(h, CURLOPT_HTTPHEADER, x.headers);
  lib.setopt(h, CURLOPT_WRITEFUNCTION, collect);
  lib.setopt(h, CURLOPT_WRITEDATA, &r.body);
  const std::string caFile = envVar("SSL_CERT_FILE");
  const std::string caDir = envVar("SSL_CERT_DIR");
  // When a variable is unset or empty, curl's own default for certificates stays in place.
  if (!caFile.empty()) lib.setopt(h, CURLOPT_CAINFO, caFile.c_str());
  if (!caDir.empty()) lib.setopt(h, CURLOPT_CAPATH, caDir.c_str());

  CURLcode done = lib.perform(h);
  long status = 0;
  lib.getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (done != CURLE_OK) {
    std::string message = std::string("post ") + url + ": " + (why[0] ? why : lib.strerror(done));
    // Status 0 means that no response code arrived, so the post as a whole fails. If the transfer
    // breaks later, say by a timeout after a 200, the caller gets a reply with status 200, err set
    // and the part of the body received so far.
    if (status == 0) return fail(message);
    r.err = message;
  }
  r.status = status;
  return r;
}

namespace {

class https final : public poster {
 public:
  Result<reply> send(const std::string& url, std::string_view body,
                     std::chrono::nanoseconds limit) override {
    return post(url, body, limit);
  }
};

}  // namespace

// The object holds no state and lives until the program ends, so callers can share the reference
// and must not delete it.
poster& httpsPoster() {
  static https real;
  return real;
}

}  // namespace trainhelper
