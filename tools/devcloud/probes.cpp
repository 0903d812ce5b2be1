/*
 * Sends bandwidth ("bw") and upload probes into a tunnel session and times the agent's answers.
 * send_probe stores a probe_record in a bounded list, builds one outgoing message with a frame
 * plan, and queues it in a lane. probe_reply finds the unanswered record of the same session by
 * probe id, or failing that by kind, marks it answered and computes elapsed time and rate from the
 * record's start time.
 */
#include "probes.h"

#include "tunnel_session.h"
#include "wire/tunnel_codec.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>

namespace devcloud {
namespace {

using steady = std::chrono::steady_clock;

constexpr size_t probes_kept = 1000;

}  // namespace

probe_record* probe_by_number(app& a, int number) {
  for (probe_record& p : a.tunnels.probes.list)
    if (p.number == number) return &p;
  return nullptr;
}

int start_probe(app& a, tunnel_session& s, const std::string& kind, uint64_t size, uint64_t fragments) {
  return send_probe(a, s, kind, size, fragments, lane::bulk);
}

int send_probe(app& a, tunnel_session& s, const std::string& kind, uint64_t size, uint64_t fragments, lane l) {
  tunnel_proxy& t = a.tunnels;
  probe_record p;
  p.number = t.probes.next++;
  p.session = s.id;
  p.kind = kind;
  p.size = size;
  p.id.resize(probe_id_len);
  RAND_bytes(reinterpret_cast<unsigned char*>(&p.id[0]), static_cast<int>(probe_id_len));
  outgoing_message m;
  m.probe = p.number;
  const auto* id = reinterpret_cast<const uint8_t*>(p.id.data());
  if (kind == "bw") {
    m.head.assign(probe_head_len, '\0');
    put_probe_head(reinterpret_cast<uint8_t*>(&m.head[0]), BW_PROBE, id, 0.0);
    // The whole message is size bytes, and a size below the head length is raised to the bare head
    // with no filler.
    m.filler = std::max<uint64_t>(size, probe_head_len) - probe_head_len;
  } else {
    m.head.assign(upload_probe_min_len, '\0');
    put_upload_probe(reinterpret_cast<uint8_t*>(&m.head[0]), id, static_cast<uint32_t>(size));
  }
  const uint64_t total = m.length();
  std::vector<uint64_t> sizes;
  if (fragments > 0) {
    // With 10 bytes and 3 fragments, the first two frames are given 3 bytes each and frame_plan
    // gets no size for the last; fragments above the byte count are cut down to it.
    fragments = std::min(fragments, total);
    sizes.assign(fragments - 1, total / fragments);
  } else if (kind == "bw") {
    // Without fragments, a bw probe is cut into full default frames, e.g. 300 KiB gives two 128
    // KiB entries.
    sizes.assign(total / probe_frame_default, probe_frame_default);
  }
  m.frames = frame_plan(total, sizes);
  p.bytes_sent = total;
  t.probes.list.push_back(p);
  // Past probes_kept records the oldest is dropped, after which probe_by_number no longer finds
  // its number.
  if (t.probes.list.size() > probes_kept) t.probes.list.pop_front();
  log_line("probe " + std::to_string(p.number) + " (" + kind + ", size " + std::to_string(size) + ", " +
           std::to_string(m.frames.size()) + " frame(s)) sent to " + camid_text(s.camid));
  enqueue(s, std::move(m), l);
  return p.number;
}

void probe_reply(app& a, tunnel_session& s, const incoming_message& m) {
  const auto type = static_cast<uint8_t>(m.head[0]);
  const std::string id = m.head.substr(1, probe_id_len);
  const std::string kind = type == BW_PROBE_ACK ? "bw" : "upload";
  probe_record* match = nullptr;
  // The loop does not stop at a hit, so among several records with this id the last one wins.
  for (probe_record& p : a.tunnels.probes.list)
    if (!p.answered && p.session == s.id && p.id == id) match = &p;
  const bool id_matches = match != nullptr;
  for (probe_record& p : a.tunnels.probes.list)
    if (!match && !p.answered && p.session == s.id && p.kind == kind) match = &p;
  if (!match) return log_line("tunnel " + camid_text(s.camid) + ": probe reply matches no probe");
  probe_record& p = *match;
  p.answered = true;
  p.reply_type = static_cast<char>(type);
  p.reply_length = m.length;
  p.id_matches = id_matches;
  p.timestamp = probe_timestamp(reinterpret_cast<const uint8_t*>(m.head.data()));
  p.elapsed_ms = p.started ? std::chrono::duration<double, std::milli>(steady::now() - p.start).count() : 0;
  const double bytes = static_cast<double>(p.kind == "bw" ? p.bytes_sent : p.reply_length);
  // For a bw probe the bytes sent count, for an upload the reply length; 1,000,000 bytes in 100 ms
  // give 1e6 × 8 / 0.1 / 1e6 = 80 Mbit/s, and a zero elapsed time gives rate 0.
  p.rate_mbps = p.elapsed_ms > 0 ? bytes * 8 / (p.elapsed_ms / 1000) / 1e6 : 0;
  char line[256];
  std::snprintf(line, sizeof line, "probe %d (%s, %llu bytes %s): %c of %llu bytes after %.3f ms, %.2f Mbit/s%s",
                p.number, p.kind.c_str(), static_cast<unsigned long long>(bytes), p.kind == "bw" ? "sent" : "received",
                type, static_cast<unsigned long long>(m.length), p.elapsed_ms, p.rate_mbps,
                id_matches ? "" : " (probe id does not match)");
  log_line(line);
}

void reset_probes(app& a) { a.tunnels.probes.list.clear(); }

}  // namespace devcloud
