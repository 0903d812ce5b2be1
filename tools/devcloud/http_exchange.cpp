// Shared HTTP/1.1 plumbing for the devcloud vhosts: request capture, bounded
// body collection and answer writing on top of the lws server callbacks.
#include "http_exchange.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace devcloud {
namespace {

// At most this many URI-arg fragments are read; any beyond the 64th are left out of the query.
constexpr int max_uri_args = 64;

std::string method_name(int index) {
  static const char* const names[] = {"GET", "POST", "OPTIONS", "PUT", "PATCH", "DELETE", "CONNECT", "HEAD"};
  // An index outside the table, including a negative one, maps to "UNKNOWN".
  if (index >= 0 && index < static_cast<int>(sizeof(names) / sizeof(names[0]))) return names[index];
  return "UNKNOWN";
}

// lws keeps URI args out of the path token and stores each one urldecoded as
// a fragment of WSI_TOKEN_HTTP_URI_ARGS; the query is rebuilt from them.
std::string uri_args(struct lws* wsi) {
  std::string query;
  char buf[2048];
  for (int i = 0; i < max_uri_args; i++) {
    // Reading stops at the first fragment lws cannot supply; "?a=1&b=2" is rebuilt as "a=1&b=2".
    if (lws_hdr_copy_fragment(wsi, buf, sizeof buf, WSI_TOKEN_HTTP_URI_ARGS, i) < 0) break;
    if (i) query += '&';
    query += buf;
  }
  return query;
}

// lws only delivers HTTP_BODY / HTTP_BODY_COMPLETION when the request
// announced a non-empty body (Content-Length > 0 or chunked).
bool expects_body(struct lws* wsi) {
  // Any Transfer-Encoding counts as a body; a Content-Length of "0" or a non-number (strtoull
  // gives 0) counts as none, so on_http answers at once.
  if (!request_header(wsi, WSI_TOKEN_HTTP_TRANSFER_ENCODING).empty()) return true;
  const std::string length = request_header(wsi, WSI_TOKEN_HTTP_CONTENT_LENGTH);
  return !length.empty() && std::strtoull(length.c_str(), nullptr, 10) > 0;
}

// Stores the reply and asks for a writable callback; -1 drops the connection.
int start_reply(exchange& ex, struct lws* wsi, http_reply reply) {
  // drop answers nothing: -1 makes lws close the connection.
  if (reply.drop) return -1;
  ex.reply = std::move(reply);
  ex.replying = true;
  ex.headers_sent = false;
  // The answer is written over two writable callbacks: headers in the first, the body in the next.
  lws_callback_on_writable(wsi);
  return 0;
}

int write_headers(exchange& ex, struct lws* wsi) {
  unsigned char buf[LWS_PRE + 1024];
  unsigned char* start = buf + LWS_PRE;
  unsigned char* p = start;
  unsigned char* end = buf + sizeof buf - 1;
  // The Content-Length is the body size, so write_body sends the whole body in one final write.
  if (lws_add_http_common_headers(wsi, static_cast<unsigned int>(ex.reply.status), ex.reply.content_type.c_str(),
                                  ex.reply.body.size(), &p, end))
    return -1;
  if (lws_finalize_write_http_header(wsi, start, &p, end)) return -1;
  ex.headers_sent = true;
  lws_callback_on_writable(wsi);
  return 0;
}

int write_body(exchange_table& t, struct lws* wsi) {
  exchange& ex = t[wsi];
  const std::string& body = ex.reply.body;
  if (!body.empty()) {
    // lws_write needs LWS_PRE bytes of headroom before the payload, hence the copy into a larger
    // buffer.
    std::vector<unsigned char> buf(LWS_PRE + body.size());
    std::memcpy(buf.data() + LWS_PRE, body.data(), body.size());
    if (lws_write(wsi, buf.data() + LWS_PRE, body.size(), LWS_WRITE_HTTP_FINAL) != static_cast<int>(body.size()))
      return -1;
  }
  // Read before erase, which destroys the reply.
  const bool close_after = ex.reply.close_after;
  t.erase(wsi);
  // A nonzero result from lws_http_transaction_completed closes the connection; 0 keeps it open
  // for the next request, which on_http gives a fresh exchange.
  if (close_after || lws_http_transaction_completed(wsi)) return -1;
  return 0;
}

}  // namespace

std::string request_header(struct lws* wsi, enum lws_token_indexes token) {
  int n = lws_hdr_total_length(wsi, token);
  if (n <= 0) return "";
  // One byte more than the header's length, for the terminator lws_hdr_copy writes; the resize
  // below then drops it.
  std::string s(static_cast<size_t>(n) + 1, '\0');
  if (lws_hdr_copy(wsi, &s[0], n + 1, token) < 0) return "";
  s.resize(std::strlen(s.c_str()));
  return s;
}

http_request read_request(struct lws* wsi) {
  http_request req;
  char* uri = nullptr;
  int uri_len = 0;
  req.method = method_name(lws_http_get_uri_and_method(wsi, &uri, &uri_len));
  if (uri && uri_len > 0) req.path.assign(uri, static_cast<size_t>(uri_len));
  req.query = uri_args(wsi);
  req.authorization = request_header(wsi, WSI_TOKEN_HTTP_AUTHORIZATION);
  req.cookie = request_header(wsi, WSI_TOKEN_HTTP_COOKIE);
  req.host = request_header(wsi, WSI_TOKEN_HOST);
  req.origin = request_header(wsi, WSI_TOKEN_ORIGIN);
  return req;
}

std::string full_path(const http_request& req) { return req.query.empty() ? req.path : req.path + "?" + req.query; }

std::string query_arg(const std::string& query, const std::string& name) {
  const std::string prefix = name + "=";
  size_t pos = 0;
  // Walks the '&'-separated pairs; for "a=1&service=tunnel" and name "service", the first pair
  // fails, pos moves to 4 and "tunnel" is returned. The prefix includes '=', so "serviceX=1" or a
  // bare "service" does not match.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    if (query.compare(pos, prefix.size(), prefix) == 0)
      return query.substr(pos + prefix.size(), amp - pos - prefix.size());
    pos = amp + 1;
  }
  return "";
}

std::string error_body(const std::string& message) {
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_CreateObject(), cJSON_Delete);
  cJSON_AddStringToObject(doc.get(), "error", message.c_str());
  char* text = cJSON_PrintUnformatted(doc.get());
  std::string out = text ? text : "";
  cJSON_free(text);
  return out;
}

int on_http(const http_role& role, struct lws* wsi) {
  // A fresh exchange replaces whatever the previous request on a keep-alive connection left; the
  // reference into the map stays valid as long as the entry exists.
  exchange& ex = role.exchanges(wsi)[wsi] = exchange{};
  ex.request = read_request(wsi);
  ex.request.body_limit = role.body_limit(ex.request);
  // With a body announced, the answer waits for LWS_CALLBACK_HTTP_BODY_COMPLETION.
  if (expects_body(wsi)) return 0;
  return start_reply(ex, wsi, role.answer(role.state(wsi), ex.request));
}

int on_http_body(exchange_table& t, struct lws* wsi, const void* in, size_t len) {
  http_request& req = t[wsi].request;
  // Once over the limit, the flag sticks and later chunks are discarded; with a 64 KiB limit, 60
  // KiB then an 8 KiB chunk leaves the body at 60 KiB.
  if (req.body.size() + len > req.body_limit) req.body_too_large = true;
  if (!req.body_too_large) req.body.append(static_cast<const char*>(in), len);
  return 0;
}

int on_http_body_completion(const http_role& role, struct lws* wsi) {
  exchange& ex = role.exchanges(wsi)[wsi];
  // An oversized request never reaches the role's answer; it gets 413 and the connection closes
  // once that is written.
  if (!ex.request.body_too_large) return start_reply(ex, wsi, role.answer(role.state(wsi), ex.request));
  http_reply too_large{413, error_body("request body too large")};
  too_large.close_after = true;
  return start_reply(ex, wsi, too_large);
}

int on_http_writeable(exchange_table& t, struct lws* wsi) {
  auto it = t.find(wsi);
  // Writable callbacks for a connection still reading its body, or whose exchange is gone, do
  // nothing.
  if (it == t.end() || !it->second.replying) return 0;
  if (!it->second.headers_sent) return write_headers(it->second, wsi);
  return write_body(t, wsi);
}

int on_http_closed(exchange_table& t, struct lws* wsi) {
  // A connection that closes mid-transaction leaves no exchange behind.
  t.erase(wsi);
  return 0;
}

int dispatch_http(const http_role& role, struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                  size_t len) {
  switch (reason) {
    case LWS_CALLBACK_HTTP:
      return on_http(role, wsi);
    case LWS_CALLBACK_HTTP_BODY:
      return on_http_body(role.exchanges(wsi), wsi, in, len);
    case LWS_CALLBACK_HTTP_BODY_COMPLETION:
      return on_http_body_completion(role, wsi);
    case LWS_CALLBACK_HTTP_WRITEABLE:
      return on_http_writeable(role.exchanges(wsi), wsi);
    case LWS_CALLBACK_CLOSED_HTTP:
      return on_http_closed(role.exchanges(wsi), wsi);
    default:
      // Every other reason, WebSocket and TLS ones included, goes to the library's default HTTP
      // handler.
      return lws_callback_http_dummy(wsi, reason, user, in, len);
  }
}

}  // namespace devcloud
