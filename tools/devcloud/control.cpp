// Control vhost of corlan-devcloud: plain HTTP on 127.0.0.1 with JSON in and
// out, used by tests and users to script answers, inspect recorded requests,
// register devices and mint tokens while the devcloud runs; the tunnel's own
// routes live in tunnel_control.cpp.
#include "control.h"

#include "message_log.h"
#include "tunnel_control.h"

#include <cjson/cJSON.h>

#include <memory>

namespace devcloud {
namespace {

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Raw tunnel messages travel hex-encoded: /tunnel/send takes large bodies.
size_t control_body_limit(const http_request& req) {
  // Every other path, including every other /tunnel route, gets the 64 KiB limit; the limit is
  // chosen from the path alone, in on_http, before the method is checked or any body byte arrives.
  return req.path == "/tunnel/send" ? max_large_body_bytes : max_body_bytes;
}

// Empty or invalid JSON yields a null document; callers either test it with cJSON_IsObject or hand
// it to string_member, which then gives "".
json_ptr parse(const std::string& body) {
  return json_ptr(cJSON_ParseWithLength(body.data(), body.size()), cJSON_Delete);
}

// A failed print gives "" rather than a null pointer.
std::string print(const cJSON* doc) {
  char* text = cJSON_PrintUnformatted(doc);
  std::string out = text ? text : "";
  cJSON_free(text);
  return out;
}

// A missing member, or one that is a number or null, gives "", so callers cannot tell an absent
// serial from an empty one.
std::string string_member(const cJSON* doc, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(doc, name);
  return cJSON_IsString(item) ? item->valuestring : "";
}

const std::string ok_body = "{\"ok\":true}";

http_reply bad_request(const std::string& message) { return {400, error_body(message)}; }

// Body {"service","status","body","close","count"}; appends count entries.
http_reply post_script(app& a, const http_request& req) {
  json_ptr doc = parse(req.body);
  if (!cJSON_IsObject(doc.get())) return bad_request("body must be a JSON object");
  const std::string service = string_member(doc.get(), "service");
  if (!is_scriptable_service(service)) return bad_request("unknown service");
  const cJSON* status = cJSON_GetObjectItemCaseSensitive(doc.get(), "status");
  const cJSON* count = cJSON_GetObjectItemCaseSensitive(doc.get(), "count");
  // Defaults: status 200 when absent or not a number, body "", and close only for the JSON literal
  // true; valueint truncates, so 404.9 becomes 404.
  scripted_answer entry{cJSON_IsNumber(status) ? status->valueint : 200, string_member(doc.get(), "body"),
                        cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(doc.get(), "close")) != 0};
  const int n = cJSON_IsNumber(count) ? count->valueint : 1;
  // The range checks run before anything is appended, so a rejected request leaves every queue as
  // it was.
  if (entry.status < 100 || entry.status > 599) return bad_request("status must be 100..599");
  if (n < 1 || n > 100000) return bad_request("count must be 1..100000");
  // Copies go to the back of the service's queue, which is created on first use; count 3 with
  // status 503 adds three identical 503 entries after those already queued.
  for (int i = 0; i < n; i++) a.reg.scripts[service].push_back(entry);
  return {200, ok_body};
}

cJSON* request_json(const recorded_request& r) {
  cJSON* o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "service", r.service.c_str());
  cJSON_AddStringToObject(o, "method", r.method.c_str());
  cJSON_AddStringToObject(o, "path", r.path.c_str());
  cJSON_AddStringToObject(o, "authorization", r.authorization.c_str());
  cJSON_AddStringToObject(o, "cookie", r.cookie.c_str());
  cJSON_AddStringToObject(o, "host", r.host.c_str());
  cJSON_AddStringToObject(o, "origin", r.origin.c_str());
  cJSON_AddNumberToObject(o, "status", r.status);
  return o;
}

// An absent or empty service argument lists every recorded request; otherwise only exact matches
// are listed, in the order of a.reg.requests.
http_reply get_requests(app& a, const http_request& req) {
  const std::string service = query_arg(req.query, "service");
  json_ptr list(cJSON_CreateArray(), cJSON_Delete);
  for (const recorded_request& r : a.reg.requests)
    if (service.empty() || r.service == service) cJSON_AddItemToArray(list.get(), request_json(r));
  return {200, print(list.get())};
}

// Recorded requests, every scripted queue and the tunnel log are cleared; registered devices are
// not touched here.
http_reply post_reset(app& a, const http_request&) {
  a.reg.requests.clear();
  a.reg.scripts.clear();
  reset_tunnel_log(a);
  log_line("control: reset");
  return {200, ok_body};
}

http_reply post_devices(app& a, const http_request& req) {
  json_ptr doc = parse(req.body);
  const std::string serial = string_member(doc.get(), "serial");
  // A missing body, invalid JSON or a non-string serial all end here with 400, since string_member
  // gives "" for each.
  if (serial.empty()) return bad_request("serial is required");
  // An absent password is passed as ""; the camid returned is echoed in the answer.
  const long camid = add_device(a.reg, serial, string_member(doc.get(), "password"));
  log_line("control: device " + upper(serial) + " registered");
  return {200, "{\"ok\":true,\"camid\":" + std::to_string(camid) + "}"};
}

// Body {"serial":"X"} is optional; an empty body mints for a fresh camid.
http_reply post_mint(app& a, const http_request& req) {
  json_ptr doc = parse(req.body);
  // Unlike /devices, an empty body is accepted and leaves serial ""; a body that is present must
  // be a JSON object.
  if (!req.body.empty() && !cJSON_IsObject(doc.get())) return bad_request("body must be a JSON object");
  const std::string serial = string_member(doc.get(), "serial");
  json_ptr out(cJSON_CreateObject(), cJSON_Delete);
  cJSON_AddStringToObject(out.get(), "access_token", mint_for_serial(a.reg, serial).c_str());
  log_line("control: token minted" + (serial.empty() ? std::string() : " for serial " + upper(serial)));
  return {200, print(out.get())};
}

struct route {
  const char* method;
  const char* path;
  http_reply (*handler)(app&, const http_request&);
};

http_reply get_health(app&, const http_request&) { return {200, ok_body}; }

// answer_control scans this table in order, and each path appears once, so a path has exactly one
// allowed method.
const route routes[] = {
    {"GET", "/health", get_health},
    {"POST", "/script", post_script},
    {"GET", "/requests", get_requests},
    {"POST", "/reset", post_reset},
    {"POST", "/devices", post_devices},
    {"POST", "/mint", post_mint},
    {"GET", "/tunnels", get_tunnels},
    {"POST", "/tunnel/send", post_tunnel_send},
    {"POST", "/tunnel/probe", post_tunnel_probe},
    {"GET", "/tunnel/probes", get_tunnel_probes},
    {"POST", "/tunnel/drop", post_tunnel_drop},
    {"GET", "/tunnel/messages", get_tunnel_messages},
    {"GET", "/tunnel/stats", get_tunnel_stats},
    {"POST", "/tunnel/reading", post_tunnel_reading},
    {"GET", "/tunnel/clients", get_tunnel_clients},
};

}  // namespace

// app_ptr is the role state that dispatch_http obtains through app_state_of. The query is kept out
// of req.path, so /requests?service=x still matches; GET /script gives 405 and GET /other gives
// 404.
http_reply answer_control(void* app_ptr, const http_request& req) {
  app& a = *static_cast<app*>(app_ptr);
  bool path_known = false;
  for (const route& r : routes) {
    if (req.path != r.path) continue;
    path_known = true;
    if (req.method == r.method) return r.handler(a, req);
  }
  if (path_known) return {405, error_body("method not allowed")};
  return {404, error_body("not found")};
}

int control_http_callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len) {
  // Built once; it ties answer_control to the app's shared exchange table and to
  // control_body_limit.
  static const http_role role = {answer_control, exchanges_of, app_state_of, control_body_limit};
  return dispatch_http(role, wsi, reason, user, in, len);
}

}  // namespace devcloud
