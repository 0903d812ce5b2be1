// What corlan-devcloud keeps of the agents' messages: every non-DATA message
// (its type, length, client id and first bytes) for GET /tunnel/messages,
// and counts per type for GET /tunnel/stats.
#pragma once

#include "devcloud.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace devcloud {

// Non-DATA messages from agents kept for GET /tunnel/messages.
constexpr size_t message_log_max = 10000;

// Keeps a whole message from the agent under type ("text", a type byte, or
// "" for an empty message).
void log_message(app& a, const tunnel_session& s, const incoming_message& m, const std::string& type);
// Counts a message under key ("text", "C", "X", "V" or "other").
void count_message(app& a, const std::string& key);
// Counts a DATA message and its payload; unknown_client when nobody took it.
void count_data(app& a, uint64_t payload, bool unknown_client);
// Forgets the message log, counters and probes (POST /reset).
void reset_tunnel_log(app& a);

}  // namespace devcloud
