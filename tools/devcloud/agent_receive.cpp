/*
 * Assembles each WebSocket message from the agent out of the chunks lws delivers. on_ws_receive
 * keeps the first bytes as the head, streams DATA payloads out as they arrive and buffers text up
 * to a cap. finish_message then counts, logs and routes the whole message. All per-message state
 * lives in the tunnel's incoming_message, which is reset after every final fragment, and the first
 * text message is parsed as the hello that opens listeners.
 */
#include "agent_receive.h"

#include "message_log.h"
#include "probes.h"
#include "public_ports.h"
#include "public_side.h"
#include "tunnel_session.h"
#include "wire/tunnel_codec.h"

#include <cjson/cJSON.h>

#include <algorithm>

namespace devcloud {
namespace {

// Enough of each message's start is kept to read its type and client header once the final
// fragment arrives.
constexpr size_t head_keep = 64;
// Text beyond this many bytes is dropped and the message marked too long, so it cannot be taken as
// a hello.
constexpr size_t hello_max = 64 * 1024;
constexpr size_t forwards_max = 256;  // forward indexes are one byte

std::string json_string(const cJSON* o, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(o, name);
  // A missing or non-string member yields an empty string rather than failing the parse.
  return cJSON_IsString(item) ? item->valuestring : "";
}

// Parses the hello's forwards; false when the document is not a hello.
bool parse_hello(const std::string& text, std::string& compact, std::vector<forward_info>& forwards) {
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
  const cJSON* list = cJSON_GetObjectItemCaseSensitive(doc.get(), "forwards");
  // A failed parse, a non-object document or one without a forwards array is rejected here.
  if (!cJSON_IsObject(doc.get()) || !cJSON_IsArray(list)) return false;
  const int count = cJSON_GetArraySize(list);
  if (count < 1 || static_cast<size_t>(count) > forwards_max) return false;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, list) {
    if (!cJSON_IsObject(item)) return false;
    forward_info f;
    // Indexes follow array order, starting at 0.
    f.index = static_cast<int>(forwards.size());
    f.name = json_string(item, "name");
    f.protocol = json_string(item, "protocol");
    f.host = json_string(item, "host");
    const cJSON* port = cJSON_GetObjectItemCaseSensitive(item, "port");
    // A missing or non-numeric port becomes 0; no field is validated beyond its type.
    f.port = cJSON_IsNumber(port) ? port->valueint : 0;
    f.realtime = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(item, "realtime"));
    forwards.push_back(f);
  }
  // compact receives the whole document re-printed without whitespace, not just the forwards.
  char* printed = cJSON_PrintUnformatted(doc.get());
  compact = printed ? printed : "";
  cJSON_free(printed);
  return true;
}

void take_hello(app& a, tunnel_session& s, const incoming_message& m) {
  // Set before validating, so an invalid first text message still uses up the hello: later text
  // messages are only counted and logged.
  s.hello_seen = true;
  std::vector<forward_info> forwards;
  if (m.text_too_long || !parse_hello(m.text_body, s.hello, forwards)) {
    log_line("tunnel " + camid_text(s.camid) + ": the first text message is not a valid hello");
    return;
  }
  // Forwards are replaced only on success; a rejected hello leaves s.forwards as it was and opens
  // no listeners.
  s.forwards = std::move(forwards);
  log_line("tunnel " + camid_text(s.camid) + ": hello with " + std::to_string(s.forwards.size()) + " forward(s)");
  open_listeners(a, s);
}

void finish_message(app& a, tunnel_session& s) {
  incoming_message& m = s.in;
  if (m.text) {
    count_message(a, "text");
    log_message(a, s, m, "text");
    if (!s.hello_seen) take_hello(a, s, m);
    return;
  }
  // The first byte of the kept head is the message type; an empty binary message counts as type 0.
  const auto type = m.head.empty() ? uint8_t{0} : static_cast<uint8_t>(m.head[0]);
  const agent_message_route route = route_agent_message(type, m.length);
  // DATA payloads were already delivered chunk by chunk, so only their payload length (total minus
  // header) is counted here.
  if (route == agent_message_route::data) return count_data(a, m.length - message_header_len, m.unknown_client);
  // Only these types get a counter of their own, keyed by their one-character type; all the rest
  // share "other".
  const bool counted = type == CLOSE || type == BW_PROBE_ACK || type == UPLOAD_PROBE_REPLY;
  const std::string type_text(1, static_cast<char>(type));
  count_message(a, counted ? type_text : "other");
  log_message(a, s, m, m.head.empty() ? "" : type_text);
  // The client id comes from the header bytes kept in the head.
  if (route == agent_message_route::close)
    agent_close(a, s, get_client_id(reinterpret_cast<const uint8_t*>(m.head.data())));
  if (route == agent_message_route::probe_reply) probe_reply(a, s, m);
}

}  // namespace

int on_ws_receive(app& a, tunnel_session& s, const unsigned char* data, size_t len) {
  incoming_message& m = s.in;
  if (!m.active) {
    // A new message starts from a fresh incoming_message; its text or binary kind is fixed by its
    // first fragment.
    m = incoming_message{};
    m.active = true;
    m.text = !lws_frame_is_binary(s.wsi);
  }
  a.tunnels.stats.from_agent_bytes += len;
  // Appends only up to head_keep bytes in total, across as many chunks as it takes.
  if (m.head.size() < head_keep)
    m.head.append(reinterpret_cast<const char*>(data), std::min(len, head_keep - m.head.size()));
  if (m.text) {
    // Once set, the flag stays for the rest of the message and no more text is kept.
    if (m.text_body.size() + len > hello_max) m.text_too_long = true;
    if (!m.text_too_long) m.text_body.append(reinterpret_cast<const char*>(data), len);
  } else if (static_cast<uint8_t>(m.head[0]) == DATA && m.length + len > message_header_len) {
    const size_t skip = m.length < message_header_len ? message_header_len - static_cast<size_t>(m.length) : 0;
    deliver_data(a, s, m, data + skip, len - skip);
  }
  // length counts every byte of the message so far, header included, and drives the skip above.
  m.length += len;
  if (lws_is_final_fragment(s.wsi)) {
    finish_message(a, s);
    // Reset after the final fragment so the next chunk begins a new message.
    m = incoming_message{};
  }
  a.tunnels.receives++;
  note_agent_receive(a);
  return 0;
}

}  // namespace devcloud
