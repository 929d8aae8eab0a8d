#include "mesh/doorways/http/proxy_message.h"

#include <charconv>
#include <vector>

#include "mesh/base/text_forms.h"
#include "meshproto/address_text.h"
#include "meshproto/http_request.h"

namespace mesh::http {

namespace {

using meshproto::equalsNoCase;
using meshproto::HttpField;
using meshproto::listsOption;

constexpr std::string_view kVia = "Via: 1.1 vesk-mesh\r\n";

struct authority {
  std::string host, port;
};

// host[:port] of a target; IPv6 in brackets; no user information.
meshproto::Result<authority> readAuthority(std::string_view text, std::string_view defaultPort) {
  authority a;
  std::string_view portText;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return meshproto::fail("malformed authority");
    a.host = text.substr(1, close - 1);
    if (!meshproto::isIPv6(a.host)) return meshproto::fail("malformed authority");
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return meshproto::fail("malformed authority");
      portText = rest.substr(1);
    }
  } else {
    auto colon = text.rfind(':');
    a.host = text.substr(0, colon);
    if (colon != std::string_view::npos) portText = text.substr(colon + 1);
  }
  bool bracketed = text.starts_with('[');
  if (!bracketed && (a.host.empty() || a.host.find_first_of("@/?#[]:%") != std::string::npos)) {
    return meshproto::fail("malformed authority");
  }
  if (portText.empty()) {
    if (defaultPort.empty()) return meshproto::fail("malformed authority");
    portText = defaultPort;
  }
  if (!meshproto::parsePort(portText)) return meshproto::fail("port " + quote(portText));
  a.port = portText;
  return a;
}

// The fields that one hop keeps to itself: the fixed ones, and those that
// its Connection fields name.
bool hopByHop(const HttpField& f, const std::vector<HttpField>& all) {
  static constexpr std::string_view fixed[] = {
      "connection",         "keep-alive", "proxy-connection", "proxy-authorization",
      "proxy-authenticate", "te",         "upgrade",          "expect",
  };
  for (std::string_view name : fixed) {
    if (equalsNoCase(f.name, name)) return true;
  }
  for (const auto& c : all) {
    if (equalsNoCase(c.name, "connection") && listsOption(c.value, f.name)) return true;
  }
  return false;
}

bool connectionLists(const std::vector<HttpField>& all, std::string_view option) {
  for (const auto& f : all) {
    if (equalsNoCase(f.name, "connection") && listsOption(f.value, option)) return true;
  }
  return false;
}

// The body's framing from Transfer-Encoding and Content-Length; `unframed`
// is what a message with neither has.
meshproto::Result<bodyFrame> framing(const std::vector<HttpField>& fields, bodyFrame unframed,
                                     bool request) {
  const HttpField* length = nullptr;
  std::string codings;
  for (const auto& f : fields) {
    if (equalsNoCase(f.name, "transfer-encoding")) {
      codings += codings.empty() ? f.value : ", " + f.value;
    } else if (equalsNoCase(f.name, "content-length")) {
      if (length && length->value != f.value) return meshproto::fail("malformed Content-Length");
      length = &f;
    }
  }
  if (!codings.empty()) {
    // A message that carries both could be read two ways on the next hop.
    if (length && request) return meshproto::fail("Transfer-Encoding with Content-Length");
    std::string_view last = codings;
    if (auto comma = last.rfind(','); comma != std::string_view::npos)
      last.remove_prefix(comma + 1);
    last = trimSpace(last);
    if (equalsNoCase(last, "chunked")) return bodyFrame::chunked();
    if (request) return meshproto::fail("unsupported Transfer-Encoding");
    return bodyFrame::untilClose();
  }
  if (length) {
    std::uint64_t n = 0;
    const std::string& v = length->value;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || v.front() == '+') {
      return meshproto::fail("malformed Content-Length");
    }
    return bodyFrame::length(n);
  }
  return unframed;
}

void appendFields(std::string& out, const std::vector<HttpField>& fields, bool dropHost) {
  for (const auto& f : fields) {
    if (hopByHop(f, fields) || (dropHost && equalsNoCase(f.name, "host"))) continue;
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
}

}  // namespace

meshproto::Result<proxyRequest> readProxyRequest(std::string_view head) {
  auto parsed = meshproto::parseHttpRequest(head);
  if (!parsed) return std::unexpected(parsed.error());
  proxyRequest r;
  const auto& fields = parsed->fields;
  // HTTP/1.0 clients get one answer per connection.
  r.keepAlive = parsed->http11 && !connectionLists(fields, "close");
  const std::string& target = parsed->target;

  if (parsed->method == "CONNECT") {
    auto a = readAuthority(target, "");
    if (!a) return std::unexpected(a.error());
    r.connect = true;
    r.host = std::move(a->host);
    r.port = std::move(a->port);
    return r;
  }
  if (target.starts_with('/') || target == "*") {
    return meshproto::fail("not a proxy request (origin-form target)");
  }
  constexpr std::string_view scheme = "http://";
  if (target.size() < scheme.size() || !equalsNoCase(target.substr(0, scheme.size()), scheme)) {
    return meshproto::fail("only http:// targets (https goes through CONNECT)");
  }
  std::string_view rest = std::string_view(target).substr(scheme.size());
  if (rest.find('#') != std::string_view::npos) return meshproto::fail("malformed target");
  auto pathAt = rest.find_first_of("/?");
  std::string_view authorityText = rest.substr(0, pathAt);
  std::string path(pathAt == std::string_view::npos ? "" : rest.substr(pathAt));
  if (path.empty() || path.front() == '?') path.insert(0, "/");
  auto a = readAuthority(authorityText, "80");
  if (!a) return std::unexpected(a.error());
  auto body = framing(fields, bodyFrame::none(), true);
  if (!body) return std::unexpected(body.error());

  r.host = std::move(a->host);
  r.port = std::move(a->port);
  r.body = *body;
  r.head = parsed->method == "HEAD";
  for (const auto& f : fields) {
    if (equalsNoCase(f.name, "expect") && equalsNoCase(f.value, "100-continue")) {
      r.expectContinue = parsed->http11;
    }
  }
  // The target's authority is the Host the peer gets, whatever the client
  // sent as Host.
  r.upstream = parsed->method + " " + path + (parsed->http11 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
  r.upstream += "Host: " + std::string(authorityText) + "\r\n";
  appendFields(r.upstream, fields, true);
  r.upstream += kVia;
  r.upstream += "\r\n";
  return r;
}

std::size_t responseHeadEnd(std::string_view bytes) {
  for (auto i = bytes.find('\n'); i != std::string_view::npos; i = bytes.find('\n', i + 1)) {
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
    if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
  }
  return 0;
}

meshproto::Result<proxyResponse> readProxyResponse(std::string_view rawHead, bool headRequest,
                                                   bool clientKeepAlive) {
  // Every line end as CRLF, for the strict grammar below.
  std::string normal;
  normal.reserve(rawHead.size() + 16);
  for (std::size_t i = 0; i < rawHead.size(); ++i) {
    if (rawHead[i] == '\n' && (i == 0 || rawHead[i - 1] != '\r')) normal += '\r';
    normal += rawHead[i];
  }
  std::string_view head = normal;
  auto lineEnd = head.find("\r\n");
  if (lineEnd == std::string_view::npos) return meshproto::fail("malformed status line");
  std::string_view line = head.substr(0, lineEnd);
  // HTTP/1.x SP 3DIGIT SP reason
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || (line[7] != '0' && line[7] != '1') ||
      line[8] != ' ' || (line.size() > 12 && line[12] != ' ')) {
    return meshproto::fail("malformed status line");
  }
  int status = 0;
  for (int i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return meshproto::fail("malformed status line");
    status = status * 10 + (line[i] - '0');
  }
  if (status < 100) return meshproto::fail("malformed status line");
  bool http11 = line[7] == '1';
  auto fields = meshproto::parseFieldLines(head.substr(lineEnd + 2));
  if (!fields) return std::unexpected(fields.error());

  proxyResponse r;
  r.status = status;
  r.interim = status < 200;
  bool noBody = r.interim || status == 204 || status == 304 || headRequest;
  if (!noBody) {
    auto body = framing(*fields, bodyFrame::untilClose(), false);
    if (!body) return std::unexpected(body.error());
    r.body = *body;
  }
  r.keepAlive = !r.body.endsWithClose() && (http11 ? !connectionLists(*fields, "close")
                                                   : connectionLists(*fields, "keep-alive"));
  r.client = "HTTP/1.1 " + std::string(line.substr(9)) + "\r\n";
  appendFields(r.client, *fields, false);
  if (!r.interim) {
    r.client += kVia;
    if (!clientKeepAlive || r.body.endsWithClose()) r.client += "Connection: close\r\n";
  }
  r.client += "\r\n";
  return r;
}

std::string doorwayAnswer(std::string_view status, std::string_view line, bool keepAlive) {
  std::string body = std::string(line) + "\n";
  std::string out = "HTTP/1.1 " + std::string(status) + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace mesh::http
