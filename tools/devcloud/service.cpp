// Service vhost of corlan-devcloud: the token service, the proxy API and the
// tunnel upgrade on one port. Every request is recorded; scripted answers from
// the control vhost take precedence over the normal logic of a service.
#include "service.h"

#include "tunnel_session.h"
#include "tunnel_upgrade.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <memory>
#include <vector>

namespace devcloud {
namespace {

// Every request on this vhost gets the same body limit.
size_t service_body_limit(const http_request&) { return max_body_bytes; }

// Takes ownership of doc: it prints it, frees the text and deletes the tree.
std::string json_text(cJSON* doc) {
  char* text = cJSON_PrintUnformatted(doc);
  std::string out = text ? text : "";
  cJSON_free(text);
  cJSON_Delete(doc);
  return out;
}

// Serial and password must arrive upper-cased: they are compared exactly with
// the upper-cased configured values.
http_reply answer_token(app& a, const http_request& req) {
  const std::string serial = query_arg(req.query, "serial_id");
  const device* d = find_device(a.reg, serial);
  // An unknown serial gives 401 and a password mismatch gives 403; the Authorization header is
  // compared as it stands.
  if (!d) return {401, error_body("no token for this device")};
  if (req.authorization != d->password) return {403, error_body("wrong credentials")};
  cJSON* doc = cJSON_CreateObject();
  cJSON_AddStringToObject(doc, "access_token", mint_token(a.reg, d->camid).c_str());
  log_line("token minted for serial " + serial);
  return {200, json_text(doc)};
}

http_reply answer_proxy_api(app& a, const http_request& req) {
  // Authorization must be a token minted earlier; the path carries its camid, e.g. camid 3 gives
  // /tunnel/3.
  auto it = a.reg.minted.find(req.authorization);
  if (it == a.reg.minted.end()) return {403, error_body("invalid token")};
  cJSON* doc = cJSON_CreateObject();
  cJSON_AddStringToObject(doc, "domain", a.reg.host.c_str());
  cJSON_AddStringToObject(doc, "path", ("/tunnel/" + std::to_string(it->second)).c_str());
  cJSON_AddStringToObject(doc, "proxy_id", a.reg.proxy_id.c_str());
  return {200, json_text(doc)};
}

std::string service_of(const app& a, const http_request& req) {
  if (req.path == a.cfg.token_path) return "token";
  if (req.path == a.cfg.proxy_api_path) return "proxy_api";
  // Any path starting with /tunnel/ is the tunnel, whatever follows; the token and proxy API paths
  // must match exactly.
  if (req.path.compare(0, 8, "/tunnel/") == 0) return "tunnel";
  return "unknown";
}

http_reply normal_answer(app& a, const std::string& service, const http_request& req) {
  if (service == "token") return answer_token(a, req);
  if (service == "proxy_api") return answer_proxy_api(a, req);
  if (service == "tunnel") return {426, error_body("the tunnel needs a WebSocket upgrade")};
  return {404, error_body("not found")};
}

http_reply scripted_or_normal(app& a, const std::string& service, const http_request& req) {
  // A queued scripted answer is used instead of the normal one and consumed, and its close flag
  // becomes drop.
  if (auto s = pop_script(a.reg, service)) {
    http_reply r{s->status, s->body};
    r.drop = s->close;
    return r;
  }
  return normal_answer(a, service, req);
}

void record(app& a, const std::string& service, const http_request& req, const http_reply& reply) {
  // A dropped answer is recorded with status 0.
  const int status = reply.drop ? 0 : reply.status;
  a.reg.requests.push_back(recorded_request{service, req.method, full_path(req), req.authorization, req.cookie,
                                            req.host, req.origin, status});
  log_line(service + " " + req.method + " " + full_path(req) + " -> " +
           (reply.drop ? std::string("closed") : std::to_string(status)));
}

// Writes a complete answer to a refused upgrade at once: lws sends it before
// it reads the next request on the connection.
int write_refusal(struct lws* wsi, const http_reply& reply) {
  // Headers are built in 1024 bytes after LWS_PRE. The result is -1 when the headers or the body
  // cannot be written, and 1 once the refusal is written.
  std::vector<unsigned char> buf(LWS_PRE + 1024);
  unsigned char* start = buf.data() + LWS_PRE;
  unsigned char* p = start;
  unsigned char* end = buf.data() + buf.size() - 1;
  if (lws_add_http_common_headers(wsi, static_cast<unsigned int>(reply.status), reply.content_type.c_str(),
                                  reply.body.size(), &p, end) ||
      lws_finalize_write_http_header(wsi, start, &p, end))
    return -1;
  if (reply.body.empty()) return 1;
  // The body is copied behind LWS_PRE bytes of headroom and written as the final part of the HTTP
  // answer.
  std::vector<unsigned char> body(LWS_PRE + reply.body.size());
  std::memcpy(body.data() + LWS_PRE, reply.body.data(), reply.body.size());
  const int n = lws_write(wsi, body.data() + LWS_PRE, reply.body.size(), LWS_WRITE_HTTP_FINAL);
  return n == static_cast<int>(reply.body.size()) ? 1 : -1;
}

}  // namespace

// Paths other than the tunnel are refused with 404. A scripted tunnel answer other than a plain
// 101 is used as it stands, with an empty body replaced by a generic error. A scripted 101 without
// close is consumed, and then the normal check decides and yields the camid.
int confirm_service_upgrade(app& a, struct lws* wsi) {
  const http_request req = read_request(wsi);
  const std::string service = service_of(a, req);
  long camid = 0;
  http_reply reply{404, error_body("not found")};
  if (service == "tunnel") {
    const auto scripted = pop_script(a.reg, service);
    if (scripted && (scripted->status != 101 || scripted->close)) {
      reply = http_reply{scripted->status, scripted->body.empty() ? error_body("scripted answer") : scripted->body};
      reply.drop = scripted->close;
    } else {
      reply = check_tunnel_upgrade(a, req, request_header(wsi, WSI_TOKEN_PROTOCOL), camid);
    }
  }
  record(a, service, req, reply);
  // A dropped reply closes the connection; any status but 101 is written as a refusal, and 101
  // accepts the upgrade.
  if (reply.drop) return -1;
  if (reply.status != 101) return write_refusal(wsi, reply);
  accept_tunnel_upgrade(a, wsi, camid);
  return 0;
}

http_reply answer_service(void* app_ptr, const http_request& req) {
  app& a = *static_cast<app*>(app_ptr);
  const std::string service = service_of(a, req);
  http_reply reply = scripted_or_normal(a, service, req);
  // Every request is recorded, whether its answer was scripted or not.
  record(a, service, req, reply);
  return reply;
}

int service_http_callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len) {
  // Upgrade confirmation is handled here, and every other reason goes through the shared HTTP
  // dispatcher with this vhost's role.
  static const http_role role = {answer_service, exchanges_of, app_state_of, service_body_limit};
  if (reason == LWS_CALLBACK_HTTP_CONFIRM_UPGRADE) return confirm_service_upgrade(app_of(wsi), wsi);
  return dispatch_http(role, wsi, reason, user, in, len);
}

}  // namespace devcloud
