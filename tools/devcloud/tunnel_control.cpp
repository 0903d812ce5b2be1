// Control routes of the tunnel proxy: list tunnels, send raw messages and
// probes to the agent, drop the tunnel, and read what the agent sent. Unless
// a "camid" is given, a route acts on the most recently established tunnel
// that is still connected.
#include "tunnel_control.h"

#include "agent_writer.h"
#include "hex.h"
#include "probes.h"
#include "public_side.h"
#include "tunnel_session.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdlib>
#include <memory>

namespace devcloud {
namespace {

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// An unparsable body gives a null pointer, and cJSON_IsObject is false for null, so the routes
// that check it answer 400 rather than reading members.
json_ptr parse(const std::string& body) {
  return json_ptr(cJSON_ParseWithLength(body.data(), body.size()), cJSON_Delete);
}

// Takes ownership of doc and deletes it after printing; the text is copied into the reply before
// it is freed. A failed print still answers 200, with an empty body.
http_reply json_reply(cJSON* doc) {
  char* text = cJSON_PrintUnformatted(doc);
  http_reply r{200, text ? text : ""};
  cJSON_free(text);
  cJSON_Delete(doc);
  return r;
}

// Malformed requests get 400 and a target that cannot be resolved gets 409, each with error_body's
// text.
http_reply bad_request(const std::string& message) { return {400, error_body(message)}; }
http_reply no_tunnel() { return {409, error_body("no connected tunnel")}; }

// A non-negative integer member; false when present but not one.
bool count_member(const cJSON* doc, const char* name, uint64_t& value, uint64_t max) {
  // An absent member returns true and leaves value alone, so the caller's default stands. For
  // example, "size": 4096 sets 4096, while -1, 2.5, "4096" or anything above max return false.
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(doc, name);
  if (!item) return true;
  if (!cJSON_IsNumber(item) || item->valuedouble < 0 || item->valuedouble > static_cast<double>(max) ||
      std::floor(item->valuedouble) != item->valuedouble)
    return false;
  value = static_cast<uint64_t>(item->valuedouble);
  return true;
}

// The tunnel named by "camid" in a JSON body (or the newest one); null when none.
tunnel_session* body_target(app& a, const cJSON* doc) {
  uint64_t camid = 0;
  // The result of count_member is ignored: a camid that is absent, fractional, negative or over
  // 2^52 leaves camid at 0. That is the same value query_camid gives for a missing argument.
  count_member(doc, "camid", camid, 1ull << 52);
  return target_tunnel(a, static_cast<long>(camid));
}

// atol yields 0 for an empty or non-numeric argument, so "?camid=abc" acts like no camid at all.
long query_camid(const http_request& req) { return std::atol(query_arg(req.query, "camid").c_str()); }

// One entry of "messages" (or the body itself): hex, fragments, text.
bool read_message(const cJSON* o, outgoing_message& m, std::string& error) {
  // hex is required and fills m.head. text is true only for a JSON true, so it is false when
  // absent or of another type. fragments is optional, and without it sizes stays empty.
  const cJSON* hex = cJSON_GetObjectItemCaseSensitive(o, "hex");
  if (!cJSON_IsString(hex) || !from_hex(hex->valuestring, m.head))
    return error = "hex must be a string of hex digit pairs", false;
  m.text = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(o, "text"));
  const cJSON* fragments = cJSON_GetObjectItemCaseSensitive(o, "fragments");
  std::vector<uint64_t> sizes;
  if (fragments) {
    if (!cJSON_IsArray(fragments)) return error = "fragments must be an array of sizes", false;
    const cJSON* f = nullptr;
    cJSON_ArrayForEach(f, fragments) {
      // Each size must be an integer of at least 1. For example, [1000, 24] passes, while [0],
      // [2.5] or ["8"] reject the whole message.
      if (!cJSON_IsNumber(f) || f->valuedouble < 1 || std::floor(f->valuedouble) != f->valuedouble)
        return error = "fragment sizes must be positive integers", false;
      sizes.push_back(static_cast<uint64_t>(f->valuedouble));
    }
  }
  // The frame plan is built from the message's length and the requested sizes, which may be empty.
  m.frames = frame_plan(m.length(), sizes);
  return true;
}

cJSON* forward_json(const forward_info& f) {
  cJSON* o = cJSON_CreateObject();
  cJSON_AddNumberToObject(o, "index", f.index);
  cJSON_AddStringToObject(o, "name", f.name.c_str());
  cJSON_AddNumberToObject(o, "public_port", f.public_port);
  cJSON_AddStringToObject(o, "host", f.host.c_str());
  cJSON_AddNumberToObject(o, "port", f.port);
  cJSON_AddStringToObject(o, "protocol", f.protocol.c_str());
  cJSON_AddBoolToObject(o, "realtime", f.realtime);
  return o;
}

cJSON* tunnel_json(const app& a, const tunnel_session& s) {
  cJSON* o = cJSON_CreateObject();
  cJSON_AddNumberToObject(o, "id", s.id);
  cJSON_AddNumberToObject(o, "camid", static_cast<double>(s.camid));
  cJSON_AddBoolToObject(o, "connected", s.connected());
  // hello is embedded as parsed JSON. When it is empty or does not parse, it appears as null
  // rather than failing the listing.
  cJSON* hello = s.hello.empty() ? nullptr : cJSON_ParseWithLength(s.hello.data(), s.hello.size());
  cJSON_AddItemToObject(o, "hello", hello ? hello : cJSON_CreateNull());
  cJSON* forwards = cJSON_AddArrayToObject(o, "forwards");
  for (const forward_info& f : s.forwards) cJSON_AddItemToArray(forwards, forward_json(f));
  cJSON_AddNumberToObject(o, "clients", static_cast<double>(s.clients.size()));
  // sessions counts every session recorded for this camid, not only connected ones, and shows 0
  // when the camid has no entry.
  auto count = a.tunnels.sessions.count_by_camid.find(s.camid);
  cJSON_AddNumberToObject(o, "sessions", count == a.tunnels.sessions.count_by_camid.end() ? 0 : count->second);
  return o;
}

cJSON* probe_json(const probe_record& p) {
  cJSON* o = cJSON_CreateObject();
  cJSON_AddNumberToObject(o, "probe", p.number);
  cJSON_AddStringToObject(o, "kind", p.kind.c_str());
  cJSON_AddNumberToObject(o, "size", static_cast<double>(p.size));
  cJSON_AddBoolToObject(o, "answered", p.answered);
  // reply_type is a one-character string, or empty when no reply type was recorded (zero).
  cJSON_AddStringToObject(o, "reply_type", p.reply_type ? std::string(1, p.reply_type).c_str() : "");
  cJSON_AddNumberToObject(o, "reply_length", static_cast<double>(p.reply_length));
  cJSON_AddBoolToObject(o, "id_matches", p.id_matches);
  cJSON_AddNumberToObject(o, "timestamp", p.timestamp);
  cJSON_AddNumberToObject(o, "elapsed_ms", p.elapsed_ms);
  cJSON_AddNumberToObject(o, "rate_mbps", p.rate_mbps);
  cJSON_AddNumberToObject(o, "bytes_sent", static_cast<double>(p.bytes_sent));
  return o;
}

cJSON* message_json(const agent_message_entry& e) {
  cJSON* o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "type", e.type.c_str());
  cJSON_AddNumberToObject(o, "length", static_cast<double>(e.length));
  cJSON_AddNumberToObject(o, "client_id", e.client_id);
  cJSON_AddStringToObject(o, "hex", to_hex(e.head).c_str());
  cJSON_AddNumberToObject(o, "camid", static_cast<double>(e.camid));
  return o;
}

}  // namespace

http_reply get_tunnels(app& a, const http_request&) {
  cJSON* doc = cJSON_CreateObject();
  cJSON* list = cJSON_AddArrayToObject(doc, "tunnels");
  // Lists one entry per session that latest_sessions returns, in its order.
  for (const tunnel_session* s : latest_sessions(a)) cJSON_AddItemToArray(list, tunnel_json(a, *s));
  return json_reply(doc);
}

// Body {"hex","fragments","text"} or {"messages":[...]}, optionally "camid".
http_reply post_tunnel_send(app& a, const http_request& req) {
  // Every entry is read and checked before anything is queued. One bad entry answers 400 and sends
  // nothing, even from the valid entries before it.
  json_ptr doc = parse(req.body);
  if (!cJSON_IsObject(doc.get())) return bad_request("body must be a JSON object");
  std::vector<outgoing_message> messages;
  std::string error;
  const cJSON* list = cJSON_GetObjectItemCaseSensitive(doc.get(), "messages");
  if (list) {
    if (!cJSON_IsArray(list)) return bad_request("messages must be an array");
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, list) {
      messages.emplace_back();
      if (!read_message(item, messages.back(), error)) return bad_request(error);
    }
  } else {
    messages.emplace_back();
    if (!read_message(doc.get(), messages.back(), error)) return bad_request(error);
  }
  // The tunnel is resolved only after the body is valid, so a malformed body answers 400 even when
  // no tunnel is connected.
  tunnel_session* s = body_target(a, doc.get());
  if (!s) return no_tunnel();
  uint64_t bytes = 0;
  for (outgoing_message& m : messages) {
    // The length is added up before the message is moved into the agent's queue, because m is
    // moved-from afterwards.
    bytes += m.length();
    queue_to_agent(a, *s, std::move(m));
  }
  log_line("control: " + std::to_string(messages.size()) + " message(s), " + std::to_string(bytes) +
           " bytes sent to camid " + std::to_string(s->camid));
  // The reply counts messages, not frames or bytes; the byte total appears only in the log line.
  return {200, "{\"ok\":true,\"messages\":" + std::to_string(messages.size()) + "}"};
}

// Body {"kind":"bw"|"upload","size":N,"fragments":F}, optionally "camid".
http_reply post_tunnel_probe(app& a, const http_request& req) {
  json_ptr doc = parse(req.body);
  if (!cJSON_IsObject(doc.get())) return bad_request("body must be a JSON object");
  const cJSON* kind = cJSON_GetObjectItemCaseSensitive(doc.get(), "kind");
  const std::string k = cJSON_IsString(kind) ? kind->valuestring : "";
  if (k != "bw" && k != "upload") return bad_request("kind must be bw or upload");
  // The defaults are a 1 MiB probe and 0 fragments. A bw probe is capped at bw_probe_max, and an
  // upload at the 32-bit maximum.
  uint64_t size = 1024 * 1024, fragments = 0;
  if (!count_member(doc.get(), "size", size, k == "bw" ? bw_probe_max : 0xFFFFFFFFull))
    return bad_request(k == "bw" ? "size must be 0..1073741824" : "size must be 0..4294967295");
  if (!count_member(doc.get(), "fragments", fragments, 1u << 20)) return bad_request("fragments must be 0..1048576");
  tunnel_session* s = body_target(a, doc.get());
  if (!s) return no_tunnel();
  // The number start_probe returns identifies this probe in the list from get_tunnel_probes.
  const int number = start_probe(a, *s, k, size, fragments);
  return {200, "{\"ok\":true,\"probe\":" + std::to_string(number) + "}"};
}

http_reply get_tunnel_probes(app& a, const http_request&) {
  cJSON* doc = cJSON_CreateObject();
  cJSON* list = cJSON_AddArrayToObject(doc, "probes");
  // Reports every probe record held, answered or not, in stored order.
  for (const probe_record& p : a.tunnels.probes.list) cJSON_AddItemToArray(list, probe_json(p));
  return json_reply(doc);
}

http_reply post_tunnel_drop(app& a, const http_request& req) {
  // There is no object check here. A body that is missing, unparsable or not an object reads no
  // camid, so it resolves like a body without one.
  json_ptr doc = parse(req.body);
  tunnel_session* s = body_target(a, doc.get());
  if (!s) return no_tunnel();
  drop_tunnel(a, *s);
  return {200, "{\"ok\":true}"};
}

// ?type=C (a type letter, or "text") and ?camid=N filter the list.
http_reply get_tunnel_messages(app& a, const http_request& req) {
  // An empty type or a camid of 0 disables that filter. Both filters must match for a message to
  // be listed.
  const std::string type = query_arg(req.query, "type");
  const long camid = query_camid(req);
  cJSON* doc = cJSON_CreateObject();
  cJSON* list = cJSON_AddArrayToObject(doc, "messages");
  for (const agent_message_entry& e : a.tunnels.log.messages)
    if ((type.empty() || e.type == type) && (camid == 0 || e.camid == camid))
      cJSON_AddItemToArray(list, message_json(e));
  cJSON* counts = cJSON_AddObjectToObject(doc, "counts");
  // The counts always carry these six keys, with 0 for a kind never seen, so readers need not test
  // for absent keys.
  for (const char* key : {"D", "C", "X", "V", "text", "other"}) {
    auto it = a.tunnels.log.counts.find(key);
    cJSON_AddNumberToObject(counts, key, it == a.tunnels.log.counts.end() ? 0 : static_cast<double>(it->second));
  }
  cJSON_AddNumberToObject(doc, "data_bytes", static_cast<double>(a.tunnels.log.data_bytes));
  return json_reply(doc);
}

http_reply get_tunnel_stats(app& a, const http_request& req) {
  const tunnel_stats& st = a.tunnels.stats;
  // Byte and pause counters are totals across all tunnels. Only the last two fields depend on the
  // chosen tunnel. Without one, this answers 200 with false and 0 instead of 409.
  const tunnel_session* s = target_tunnel(a, query_camid(req));
  cJSON* doc = cJSON_CreateObject();
  cJSON_AddNumberToObject(doc, "to_agent_bytes", static_cast<double>(st.to_agent_bytes));
  cJSON_AddNumberToObject(doc, "from_agent_bytes", static_cast<double>(st.from_agent_bytes));
  cJSON_AddNumberToObject(doc, "pause_sent", static_cast<double>(st.pause_sent));
  cJSON_AddNumberToObject(doc, "resume_sent", static_cast<double>(st.resume_sent));
  cJSON_AddNumberToObject(doc, "unknown_client_data", static_cast<double>(st.unknown_client_data));
  cJSON_AddBoolToObject(doc, "public_reads_paused", s && s->public_reads_paused);
  cJSON_AddNumberToObject(doc, "agent_queue_bytes", s ? static_cast<double>(s->queued_bytes) : 0);
  return json_reply(doc);
}

// Body {"enabled":false|true}, optionally "camid": stops or restarts reading
// the tunnel WebSocket, so that the agent's messages wait on its side.
http_reply post_tunnel_reading(app& a, const http_request& req) {
  json_ptr doc = parse(req.body);
  // enabled must be a JSON bool. A missing or non-object body fails this check and answers 400
  // before any tunnel is looked up.
  const cJSON* enabled = cJSON_GetObjectItemCaseSensitive(doc.get(), "enabled");
  if (!cJSON_IsBool(enabled)) return bad_request("enabled must be true or false");
  tunnel_session* s = body_target(a, doc.get());
  if (!s) return no_tunnel();
  // True lets reading continue and false holds it, so the agent's messages wait on its side until
  // reading is enabled again.
  hold_tunnel_reading(*s, cJSON_IsTrue(enabled));
  return {200, "{\"ok\":true}"};
}

// The live public connections of a tunnel (?camid=N) and what the agent sent
// them: "data_before_first" is the DATA bytes the agent had sent for any
// client before this client's first DATA.
http_reply get_tunnel_clients(app& a, const http_request& req) {
  // Unlike the stats route, having no tunnel here answers 409.
  tunnel_session* s = target_tunnel(a, query_camid(req));
  if (!s) return no_tunnel();
  cJSON* doc = cJSON_CreateObject();
  cJSON* list = cJSON_AddArrayToObject(doc, "clients");
  // Reports only what public_connections returns for this tunnel. data_before_first holds the DATA
  // bytes counted before the client's own first DATA.
  for (const public_conn* c : public_connections(a, *s)) {
    cJSON* o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "client_id", c->client_id);
    cJSON_AddNumberToObject(o, "forward", c->forward);
    cJSON_AddBoolToObject(o, "realtime", c->realtime);
    cJSON_AddNumberToObject(o, "from_agent", static_cast<double>(c->from_agent));
    cJSON_AddBoolToObject(o, "data_seen", c->data_seen);
    cJSON_AddNumberToObject(o, "data_before_first", static_cast<double>(c->data_before_first));
    cJSON_AddItemToArray(list, o);
  }
  return json_reply(doc);
}

}  // namespace devcloud
