/*
 * Keeps a bounded history of agent messages, per-key counters and a DATA byte total on the tunnel
 * proxy, and clears them together with the tunnel stats and probes.
 */
#include "message_log.h"

#include "probes.h"
#include "wire/tunnel_codec.h"

namespace devcloud {

void log_message(app& a, const tunnel_session& s, const incoming_message& m, const std::string& type) {
  agent_message_entry e;
  e.camid = s.camid;
  e.type = type;
  e.length = m.length;
  // A client id is read only from a binary message whose header is at least message_header_len
  // bytes and whose type byte says it carries one.
  if (!m.text && m.head.size() >= message_header_len && has_client_id(static_cast<uint8_t>(m.head[0])))
    e.client_id = get_client_id(reinterpret_cast<const uint8_t*>(m.head.data()));
  e.head = m.head;
  a.tunnels.log.messages.push_back(std::move(e));
  // Once message_log_max entries are kept, the oldest goes for each new one.
  if (a.tunnels.log.messages.size() > message_log_max) a.tunnels.log.messages.pop_front();
}

void count_message(app& a, const std::string& key) { a.tunnels.log.counts[key]++; }

void count_data(app& a, uint64_t payload, bool unknown_client) {
  a.tunnels.log.counts[std::string(1, static_cast<char>(DATA))]++;
  a.tunnels.log.data_bytes += payload;
  if (unknown_client) a.tunnels.stats.unknown_client_data++;
}

void reset_tunnel_log(app& a) {
  message_log& log = a.tunnels.log;
  log.messages.clear();
  log.counts.clear();
  log.data_bytes = 0;
  a.tunnels.stats = tunnel_stats{};
  reset_probes(a);
}

}  // namespace devcloud
