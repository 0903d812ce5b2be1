// Shared HTTP/1.1 plumbing for the devcloud vhosts: reads a request out of an
// lws connection (method, path, URI args, headers, bounded body), and writes a
// complete answer from LWS_CALLBACK_HTTP_WRITEABLE. Roles only map request -> reply.
#pragma once

#include <libwebsockets.h>

#include <cstddef>
#include <map>
#include <string>

namespace devcloud {

constexpr size_t max_body_bytes = 64 * 1024;
// Raw tunnel messages travel hex-encoded in control requests.
constexpr size_t max_large_body_bytes = 64 * 1024 * 1024;

struct http_request {
  std::string method, path, query;  // query: URI args joined with '&', no '?'
  std::string authorization, cookie, host, origin;
  std::string body;
  bool body_too_large = false;
  size_t body_limit = max_body_bytes;
};

struct http_reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool drop = false;         // close the connection without answering
  bool close_after = false;  // close the connection once the answer is written
};

// One in-flight transaction on a connection.
struct exchange {
  http_request request;
  http_reply reply;
  bool replying = false;  // reply decided, waiting for writable callbacks
  bool headers_sent = false;
};

using exchange_table = std::map<const struct lws*, exchange>;

// Role logic: produces the reply for a complete request.
using answer_fn = http_reply (*)(void* role_state, const http_request& req);

// What the connections of one "http" protocol need from their vhost's owner.
struct http_role {
  answer_fn answer;                               // the reply for a complete request
  exchange_table& (*exchanges)(struct lws* wsi);  // where the connection's exchanges live
  void* (*state)(struct lws* wsi);                // the role state handed to answer
  size_t (*body_limit)(const http_request& req);  // the largest body accepted for a request
};

// The value of one request header, "" when absent.
std::string request_header(struct lws* wsi, enum lws_token_indexes token);
// Reads method, path, URI args and the recorded headers of the request on wsi
// (no body); also usable while lws asks to confirm a WebSocket upgrade.
http_request read_request(struct lws* wsi);
// The path with "?query" appended when there is a query.
std::string full_path(const http_request& req);
// The value of name=value in a '&'-joined query, or "" when absent.
std::string query_arg(const std::string& query, const std::string& name);
// A JSON body {"error":"<message>"}.
std::string error_body(const std::string& message);

// Per-reason steps, shared by every "http" protocol of the devcloud.
int on_http(const http_role& role, struct lws* wsi);
int on_http_body(exchange_table& t, struct lws* wsi, const void* in, size_t len);
int on_http_body_completion(const http_role& role, struct lws* wsi);
int on_http_writeable(exchange_table& t, struct lws* wsi);
int on_http_closed(exchange_table& t, struct lws* wsi);

// The callback body of an "http" protocol whose connections play role:
// each reason goes to its step above, anything else to the library's default.
int dispatch_http(const http_role& role, struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                  size_t len);

}  // namespace devcloud
