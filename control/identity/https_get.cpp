/*
 * Fetches one URL into memory through a libcurl handle that lives for the call. `collect` gathers
 * the answer in a `Body` on the caller's stack, so calls share only libcurl's one-time setup. The
 * outcome is judged after the transfer: size, then libcurl's error, then HTTP status.
 */
#include "control/identity/https_get.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

namespace control {

namespace {

constexpr std::size_t kMaxBody = 1 << 20;
constexpr long kTimeoutMs = 5000;

struct Body {
  std::string text;
  bool tooLarge = false;
};

// libcurl treats a count other than what it offered as a write error and stops. Exactly 1048576
// bytes still pass.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  if (body->text.size() + size * n > kMaxBody) {
    body->tooLarge = true;
    return 0;  // ends the transfer
  }
  body->text.append(data, size * n);
  return size * n;
}

}  // namespace

Result<std::string> httpsGet(const std::string& url) {
  if (!url.starts_with("https://")) return fail(url + ": not an https:// URL");
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return fail("libcurl could not start");
  Body body;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // Timeouts must not use signals in a process with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "vesk-mesh-control");
  if (const char* ca = std::getenv("VESK_CONTROL_ISSUER_CA_FILE"); ca != nullptr && *ca != 0) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
  }
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // Comes before `rc`, which is an error too when `collect` stops the transfer and would hide the
  // real reason.
  if (body.tooLarge) return fail(url + ": larger than 1 MiB");
  if (rc != CURLE_OK) {
    return fail(url + ": " + (error[0] != 0 ? std::string(error) : curl_easy_strerror(rc)));
  }
  if (status != 200) return fail(url + ": HTTP status " + std::to_string(status));
  return body.text;
}

}  // namespace control
