// Feeds bytes to the HTTP doorway's reading of messages: as a request head,
// as a peer's response head, and as a chunked body. Whatever the bytes, a
// request that reads names a host and a port, and one passed on starts with
// an origin-form request line, reads again, and keeps none of the hop's
// own fields; a
// response that reads gives the client a head ended by a blank line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mesh/doorways/http/body_frame.h"
#include "mesh/doorways/http/proxy_message.h"
#include "meshproto/http_request.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto end = meshproto::headEnd(bytes); end && *end > 0) {
    if (auto r = mesh::http::readProxyRequest(bytes.substr(0, *end))) {
      check(!r->host.empty() && !r->port.empty());
      if (!r->connect) {
        std::string_view up = r->upstream;
        check(up.ends_with("\r\n\r\n"));
        auto line = up.substr(0, up.find("\r\n"));
        check(line.find(" /") != std::string_view::npos);
        // What goes on is itself a request of the grammar, without a field
        // that belongs to the client's hop.
        auto again = meshproto::parseHttpRequest(up);
        check(again.has_value());
        for (const auto& f : again->fields) {
          for (std::string_view hop : {"proxy-connection", "proxy-authorization", "keep-alive",
                                       "connection", "te", "upgrade", "expect"}) {
            check(!meshproto::equalsNoCase(f.name, hop));
          }
        }
      }
    }
  }
  if (std::size_t end = mesh::http::responseHeadEnd(bytes); end > 0) {
    if (auto r = mesh::http::readProxyResponse(bytes.substr(0, end), false, true)) {
      check(r->client.starts_with("HTTP/1.1 ") && r->client.ends_with("\r\n\r\n"));
      check(r->status >= 100 && r->status <= 999);
    }
  }
  auto chunked = mesh::http::bodyFrame::chunked();
  if (auto took = chunked.feed(bytes)) check(*took <= bytes.size());
  return 0;
}
