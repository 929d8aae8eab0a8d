// The HTTP doorway's reading of the messages it passes on, without I/O: a
// client's request head (CONNECT host:port, or an absolute-form request) and
// the head it sends on to the peer in origin form, and a peer's response
// head and the head the client gets. Each side's own hop-by-hop fields
// (Connection and the fields it names, Keep-Alive, Proxy-Connection,
// Proxy-Authorization, Proxy-Authenticate, TE, Upgrade, and Expect, which
// the doorway answers itself) stay on their hop; every other field, the
// coding of the body and the body itself pass unchanged.
#pragma once

#include <string>
#include <string_view>

#include "mesh/doorways/http/body_frame.h"
#include "meshproto/result.h"

namespace mesh::http {

struct proxyRequest {
  bool connect = false;  // CONNECT: a tunnel to host:port
  std::string host;      // as the client wrote it, IPv6 without brackets
  std::string port;      // decimal
  std::string upstream;  // the head for the peer (not for CONNECT)
  bodyFrame body = bodyFrame::none();
  bool head = false;            // a HEAD request: its response has no body
  bool keepAlive = false;       // the client keeps the connection for another request
  bool expectContinue = false;  // the client waits for 100 Continue before its body
};

// Reads a complete request head (as meshproto::headEnd() found it). Errors
// are the client's fault, answered with 400: the grammar's, "not a proxy
// request (origin-form target)", "only http:// targets (https goes through
// CONNECT)", "malformed authority", "port %q", "Transfer-Encoding with
// Content-Length", "malformed Content-Length", "unsupported
// Transfer-Encoding".
[[nodiscard]] meshproto::Result<proxyRequest> readProxyRequest(std::string_view head);

struct proxyResponse {
  int status = 0;
  bool interim = false;  // 1xx: another head follows
  std::string client;    // the head for the client
  bodyFrame body = bodyFrame::none();
  bool keepAlive = false;  // the peer keeps the connection for another request
};

// The end of a peer's response head in `bytes`: the offset just past its
// blank line, or 0 while it has not all come. A bare LF ends a line as CRLF
// does (RFC 9112 lets a recipient read it so; simple CGI servers pass their
// scripts' lines on that way).
[[nodiscard]] std::size_t responseHeadEnd(std::string_view bytes);

// Reads a peer's complete response head (as responseHeadEnd() found it) to a request (`head`:
// whether it was HEAD; `clientKeepAlive`: whether the client keeps its connection, which the head
// for the client then says). A body that ends only with the connection makes the client's
// connection end with it ("Connection: close"). Errors: "malformed status line", the grammar's,
// "malformed Content-Length".
[[nodiscard]] meshproto::Result<proxyResponse> readProxyResponse(std::string_view head,
                                                                 bool headRequest,
                                                                 bool clientKeepAlive);

// A complete answer of the doorway itself: the status line (e.g. "502 Bad
// Gateway"), a one-line text body, Connection: close unless keepAlive.
[[nodiscard]] std::string doorwayAnswer(std::string_view status, std::string_view line,
                                        bool keepAlive);

}  // namespace mesh::http
