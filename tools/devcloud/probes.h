// Bandwidth and upload probes of corlan-devcloud: a probe goes to the agent
// as one message in frames of a planned size, its clock starts when its
// first frame is written, and the agent's answer is matched by probe id (or
// else by kind) and timed.
#pragma once

#include "agent_writer.h"
#include "devcloud.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace devcloud {

// Default frame size of a bandwidth probe.
constexpr size_t probe_frame_default = 128 * 1024;
// Largest bandwidth probe the control interface starts.
constexpr uint64_t bw_probe_max = 1024ull * 1024 * 1024;

// The probe of a number; null when unknown (or no longer kept).
probe_record* probe_by_number(app& a, int number);
// Starts a probe on a connected tunnel; returns its number.
int start_probe(app& a, tunnel_session& s, const std::string& kind, uint64_t size, uint64_t fragments);
// The same in lane l (a fence behind which a reused client id waits).
int send_probe(app& a, tunnel_session& s, const std::string& kind, uint64_t size, uint64_t fragments, lane l);
// Matches and times a BW_PROBE_ACK or UPLOAD_PROBE_REPLY from the agent.
void probe_reply(app& a, tunnel_session& s, const incoming_message& m);
// Forgets every probe (POST /reset).
void reset_probes(app& a);

}  // namespace devcloud
