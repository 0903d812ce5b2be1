// Test support: the fake agent's lws client. The service thread owns the
// connection; the test thread talks to it through state guarded by one mutex
// and wakes it with lws_cancel_service().
#include "fake_agent.h"

#include <cjson/cJSON.h>
#include <libwebsockets.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace testsupport {

namespace {

// Largest DATA payload per message: send_data splits payloads at this size, and refill queues
// stream chunks of at most this size, each behind a 3-byte header.
constexpr size_t data_chunk = 64 * 1024;
// A received message of up to this many bytes is kept whole in proxy_message.bytes; a longer one
// keeps only its first keep_head bytes, so a 5000-byte message keeps 64.
constexpr size_t keep_whole = 4096;
constexpr size_t keep_head = 64;
// on_receive stops appending to whole at this size, so a longer message has length above
// whole.size() and answer() skips it.
constexpr size_t assemble_max = 4 * 1024 * 1024;
// Caps the zero padding an upload probe can ask the reply to carry.
constexpr uint32_t upload_reply_cap = 10485760;
constexpr size_t stream_refill_below = 1024 * 1024;

// Type byte, then the client id little-endian: 'D' with id 0x0102 gives 'D', 0x02, 0x01.
std::string client_header(char type, uint16_t id) {
  return std::string{type, static_cast<char>(id & 0xff), static_cast<char>(id >> 8)};
}

// Callers check that m has at least 3 bytes before reading the id.
uint16_t client_of(const std::string& m) {
  return static_cast<uint16_t>(static_cast<uint8_t>(m[1]) | static_cast<uint8_t>(m[2]) << 8);
}

// Probe replies carry this as the agent's timestamp: the IEEE double of time(), so whole seconds
// only, written most significant byte first.
std::string be_double_now() {
  const double now = static_cast<double>(std::time(nullptr));
  uint64_t bits;
  std::memcpy(&bits, &now, sizeof bits);
  std::string out(8, '\0');
  for (int i = 0; i < 8; i++) out[static_cast<size_t>(i)] = static_cast<char>(bits >> (56 - 8 * i));
  return out;
}

// The caller guarantees at + 4 bytes; the upload probe reads at 25 only after checking a length of
// at least 29.
uint32_t be32_at(const std::string& m, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++) v = v << 8 | static_cast<uint8_t>(m[at + i]);
  return v;
}

// Declared ahead so the protocols table can name the callback, whose body needs the complete state
// type.
int fake_agent_callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len);

// lws expects a table ending in an all-null entry; local_protocol_name ties the client connection
// to the first entry.
const struct lws_protocols protocols[] = {
    {"fake-agent", fake_agent_callback, 0, 64 * 1024, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

}  // namespace

// Fixed fields, then one forwards entry per fake_forward in order; returns "" if printing fails,
// and deleting doc also frees the items added to its array.
std::string hello_json(const std::vector<fake_forward>& forwards) {
  cJSON* doc = cJSON_CreateObject();
  cJSON_AddNumberToObject(doc, "websocket_buffer_size", 131072);
  cJSON_AddStringToObject(doc, "agent_version", "2.4.6");
  cJSON_AddBoolToObject(cJSON_AddObjectToObject(doc, "capabilities"), "bw_probe", true);
  cJSON* list = cJSON_AddArrayToObject(doc, "forwards");
  for (const fake_forward& f : forwards) {
    cJSON* o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "name", f.name.c_str());
    cJSON_AddStringToObject(o, "protocol", f.protocol.c_str());
    cJSON_AddStringToObject(o, "host", f.host.c_str());
    cJSON_AddNumberToObject(o, "port", f.port);
    cJSON_AddBoolToObject(o, "realtime", f.realtime);
    cJSON_AddItemToArray(list, o);
  }
  char* text = cJSON_PrintUnformatted(doc);
  std::string out = text ? text : "";
  cJSON_free(text);
  cJSON_Delete(doc);
  return out;
}

// The service thread and the test thread share this; o, ctx and thread are set before the thread
// starts, and stop is atomic because the service loop reads it without mu.
struct fake_agent::state {
  struct out_message {
    std::string bytes;
    bool text = false;
  };
  // total grows with each stream() call; sent counts bytes already queued.
  struct stream_state {
    size_t total = 0, sent = 0;
  };

  fake_agent_options o;
  struct lws_context* ctx = nullptr;
  std::thread thread;
  std::atomic<bool> stop{false};

  std::mutex mu;  // guards everything below
  struct lws* wsi = nullptr;
  int status = 0;
  bool is_established = false, is_closed = false;
  std::deque<out_message> out;
  size_t out_bytes = 0;
  // Ordered by client id, so refill serves the lowest unfinished id first.
  std::map<uint16_t, stream_state> streams;
  std::set<uint16_t> paused;
  // reading is what the test asked for; reading_applied is what was last passed to
  // lws_rx_flow_control. They differ until the next wake is handled.
  bool reading = true, reading_applied = true;
  std::vector<proxy_message> messages;
  // Every DATA payload received per client, concatenated.
  std::map<uint16_t, std::string> data;

  // The message being received (service thread only, under mu).
  bool in_message = false;
  proxy_message current;
  std::string whole;
  size_t frame_bytes = 0;

  // Keeps out_bytes equal to the sum of queued sizes; callers hold mu.
  void push(std::string bytes, bool text = false) {
    out_bytes += bytes.size();
    out.push_back(out_message{std::move(bytes), text});
  }

  // Makes lws_service raise LWS_CALLBACK_EVENT_WAIT_CANCELLED on the service thread; ctx is null
  // when context creation failed.
  void wake() {
    if (ctx) lws_cancel_service(ctx);
  }

  // Next chunk of a stream whose client is not paused; false when none.
  bool refill() {
    // Queues at most one chunk per call; on_writeable calls it in a loop. Example: total 150000
    // yields 65536, 65536, then 18928. A paused client is skipped until 'R' arrives.
    for (auto& entry : streams) {
      stream_state& st = entry.second;
      if (st.sent >= st.total || (o.honour_pause && paused.count(entry.first))) continue;
      const size_t n = std::min(data_chunk, st.total - st.sent);
      std::string m = client_header('D', entry.first);
      m.resize(3 + n);
      // Bytes follow pattern_byte of the offset within the stream, so the receiver can check that
      // chunks arrive in order and complete.
      for (size_t i = 0; i < n; i++) m[3 + i] = static_cast<char>(pattern_byte(st.sent + i));
      st.sent += n;
      push(std::move(m));
      return true;
    }
    return false;
  }

  // The same test as refill, without queuing anything.
  bool streams_waiting() {
    for (auto& entry : streams)
      if (entry.second.sent < entry.second.total && !(o.honour_pause && paused.count(entry.first))) return true;
    return false;
  }

  // Sends queued messages first, then stream chunks, until lws reports the pipe choked. lws_write
  // needs LWS_PRE bytes of headroom before the payload. Returning -1 makes lws close the
  // connection.
  int on_writeable() {
    std::vector<unsigned char> buf;
    while (!lws_send_pipe_choked(wsi)) {
      if (out.empty() && !refill()) break;
      out_message m = std::move(out.front());
      out.pop_front();
      out_bytes -= m.bytes.size();
      buf.resize(LWS_PRE + m.bytes.size());
      std::memcpy(buf.data() + LWS_PRE, m.bytes.data(), m.bytes.size());
      if (lws_write(wsi, buf.data() + LWS_PRE, m.bytes.size(), m.text ? LWS_WRITE_TEXT : LWS_WRITE_BINARY) < 0)
        return -1;
    }
    // Asks for another writeable callback while work remains, since the loop may have stopped on a
    // choked pipe.
    if (!out.empty() || streams_waiting()) lws_callback_on_writable(wsi);
    return 0;
  }

  // Gets only complete binary messages. The echo pushes the whole message, header included, so it
  // goes back on the same client. Only exactly 3-byte 'P'/'R' messages change paused.
  void answer(const std::string& m) {
    const char type = m.empty() ? '\0' : m[0];
    if (type == 'D' && m.size() >= 3) {
      const uint16_t id = client_of(m);
      data[id].append(m, 3, std::string::npos);
      if (o.echo && m.size() > 3) push(m);
    } else if (type == 'P' && m.size() == 3) {
      paused.insert(client_of(m));
    } else if (type == 'R' && m.size() == 3) {
      paused.erase(client_of(m));
    }
  }

  // Called once per received piece; one message may arrive in several frames, and lws may deliver
  // one frame in several pieces.
  void on_receive(const unsigned char* p, size_t n) {
    if (!in_message) {
      in_message = true;
      current = proxy_message{};
      // Text or binary is taken from the first piece of the message.
      current.text = !lws_frame_is_binary(wsi);
      whole.clear();
      frame_bytes = 0;
    }
    current.length += n;
    frame_bytes += n;
    // length counts every byte even after whole stops growing.
    if (whole.size() < assemble_max) whole.append(reinterpret_cast<const char*>(p), n);
    // A value of 0 means the current frame has been fully delivered; a message in frames of 10 and
    // 20 bytes gives frames {10, 20}.
    if (lws_remaining_packet_payload(wsi) == 0) {
      current.frames.push_back(frame_bytes);
      frame_bytes = 0;
    }
    if (!lws_is_final_fragment(wsi)) return;
    // Records any bytes not yet counted as a frame, so the frame sizes add up to length.
    if (frame_bytes) current.frames.push_back(frame_bytes);
    in_message = false;
    current.bytes = current.length <= keep_whole ? whole : whole.substr(0, keep_head);
    const char type = whole.empty() || current.text ? '\0' : whole[0];
    // A latency probe of at least 25 bytes is answered with 'X', the 16 bytes after its type byte,
    // and the timestamp: 25 bytes in all.
    if (type == 'W' && current.length >= 25) {
      push("X" + whole.substr(1, 16) + be_double_now());
    } else if (type == 'U' && current.length >= 29) {
      const size_t n_reply = std::min(be32_at(whole, 25), upload_reply_cap);
      push("V" + whole.substr(1, 16) + be_double_now() + std::string(n_reply, '\0'));
    } else if (!current.text && current.length == whole.size()) {
      answer(whole);
    }
    messages.push_back(std::move(current));
    // Lets a reply or echo queued above go out.
    lws_callback_on_writable(wsi);
  }
};

namespace {

// Finds state through the context's user pointer and runs every case under mu, so a test-thread
// call blocks while a callback runs.
int fake_agent_callback(struct lws* wsi, enum lws_callback_reasons reason, void*, void* in, size_t len) {
  auto* s = static_cast<fake_agent::state*>(lws_context_user(lws_get_context(wsi)));
  if (!s) return 0;
  std::lock_guard<std::mutex> lock(s->mu);
  switch (reason) {
    // in points at the write position and len is the space left; a non-zero return from the header
    // call means it did not fit, and -1 fails the connection.
    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER: {
      auto** p = static_cast<unsigned char**>(in);
      unsigned char* end = *p + len;
      const std::string& token = s->o.token;
      const std::string& cookie = s->o.cookie;
      if (!token.empty() && lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_AUTHORIZATION,
                                                         reinterpret_cast<const unsigned char*>(token.data()),
                                                         static_cast<int>(token.size()), p, end))
        return -1;
      if (!cookie.empty() && lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_COOKIE,
                                                          reinterpret_cast<const unsigned char*>(cookie.data()),
                                                          static_cast<int>(cookie.size()), p, end))
        return -1;
      return 0;
    }
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
      s->wsi = wsi;
      s->status = 101;
      s->is_established = true;
      // Pushed to the front, so the hello goes out as text before anything the test queued before
      // the upgrade finished.
      if (s->o.send_hello) s->out.push_front(fake_agent::state::out_message{hello_json(s->o.forwards), true});
      lws_callback_on_writable(wsi);
      return 0;
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
      // Records the HTTP status lws saw for a refused upgrade (for example 401), or 0 when there
      // was no answer.
      s->status = static_cast<int>(lws_http_client_http_response(wsi));
      s->is_closed = true;
      s->wsi = nullptr;
      return 0;
    // Clearing wsi makes socket_fd return -1 and keeps wake-ups from touching the closed
    // connection.
    case LWS_CALLBACK_CLIENT_CLOSED:
      s->is_closed = true;
      s->wsi = nullptr;
      return 0;
    case LWS_CALLBACK_CLIENT_RECEIVE:
      s->on_receive(static_cast<const unsigned char*>(in), len);
      return 0;
    case LWS_CALLBACK_CLIENT_WRITEABLE:
      return s->wsi == wsi ? s->on_writeable() : 0;
    // Test-thread calls only record a request and wake; this case applies the reading change and
    // asks for writeable on the service thread.
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
      if (!s->wsi) return 0;
      if (s->reading != s->reading_applied) {
        lws_rx_flow_control(s->wsi, s->reading ? 1 : 0);
        s->reading_applied = s->reading;
      }
      lws_callback_on_writable(s->wsi);
      return 0;
    default:
      return 0;
  }
}

// The library (4.5) cleans the TLS library up for good when its last context
// that initialised it goes, and a later TLS context of this process would
// crash: one context without vhosts holds it for the life of the process.
void hold_tls_library() {
  // Created once, on the first call, and never destroyed.
  static struct lws_context* const holder = [] {
    struct lws_context_creation_info info = {};
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_EXPLICIT_VHOSTS;
    info.fd_limit_per_thread = 4;
    return lws_create_context(&info);
  }();
  (void)holder;
}

}  // namespace

// If context creation fails, no thread starts and closed() is true at once; the destructor then
// returns early. A failed connect also marks closed, but the thread still runs.
fake_agent::fake_agent(const fake_agent_options& options) : s_(std::make_unique<state>()) {
  s_->o = options;
  lws_set_log_level(LLL_ERR, nullptr);
  struct lws_context_creation_info info = {};
  info.port = CONTEXT_PORT_NO_LISTEN;
  info.protocols = protocols;
  info.gid = -1;
  info.uid = -1;
  // The callback reads this pointer back through lws_context_user.
  info.user = s_.get();
  info.options = options.ca_file.empty() ? 0 : LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
  // Done before this TLS context is created, so the holder is the first context to set up TLS and
  // outlives this one.
  if (!options.ca_file.empty()) hold_tls_library();
  info.pt_serv_buf_size = 64 * 1024;
  if (!options.ca_file.empty()) info.client_ssl_ca_filepath = options.ca_file.c_str();
  s_->ctx = lws_create_context(&info);
  if (!s_->ctx) {
    s_->is_closed = true;
    return;
  }
  struct lws_client_connect_info ci = {};
  ci.context = s_->ctx;
  // These pointers go into s_->o, which lives as long as state, so they stay valid during the
  // connection.
  ci.address = s_->o.host.c_str();
  ci.port = options.port;
  ci.ssl_connection = options.ca_file.empty() ? 0 : LCCSCF_USE_SSL;
  ci.path = s_->o.path.c_str();
  ci.host = s_->o.host.c_str();
  ci.origin = s_->o.host.c_str();
  ci.protocol = s_->o.subprotocol.empty() ? nullptr : s_->o.subprotocol.c_str();
  ci.local_protocol_name = "fake-agent";
  if (!lws_client_connect_via_info(&ci)) s_->is_closed = true;
  state* s = s_.get();
  // Captures the raw state pointer; the destructor joins this thread before the unique_ptr frees
  // state.
  s_->thread = std::thread([s] {
    while (!s->stop) lws_service(s->ctx, 0);
  });
}

// stop is set before the cancel, so the woken lws_service returns and the loop sees stop; the join
// comes before the context is destroyed.
fake_agent::~fake_agent() {
  if (!s_->ctx) return;
  s_->stop = true;
  lws_cancel_service(s_->ctx);
  s_->thread.join();
  lws_context_destroy(s_->ctx);
}

bool fake_agent::wait_established(std::chrono::milliseconds timeout) {
  // Also stops on close, so a refused upgrade returns false without waiting out the timeout.
  wait_until([this] { return established() || closed(); }, timeout);
  return established();
}

bool fake_agent::wait_closed(std::chrono::milliseconds timeout) {
  return wait_until([this] { return closed(); }, timeout);
}

int fake_agent::handshake_status() {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->status;
}

bool fake_agent::established() {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->is_established;
}

bool fake_agent::closed() {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->is_closed;
}

void fake_agent::send(const std::string& bytes, bool text) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->push(bytes, text);
  s_->wake();
}

void fake_agent::send_data(uint16_t client, const std::string& payload) {
  std::lock_guard<std::mutex> lock(s_->mu);
  // A 150000-byte payload goes as messages of 65536, 65536 and 18928 bytes, each with its header;
  // an empty payload queues nothing.
  for (size_t at = 0; at < payload.size(); at += data_chunk)
    s_->push(client_header('D', client) + payload.substr(at, data_chunk));
  s_->wake();
}

void fake_agent::close_client(uint16_t client) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->push(client_header('C', client));
  s_->wake();
}

void fake_agent::stream(uint16_t client, size_t total) {
  std::lock_guard<std::mutex> lock(s_->mu);
  // Adds to any earlier total, and sent continues from where it was, so the pattern runs on
  // without restarting.
  s_->streams[client].total += total;
  s_->wake();
}

size_t fake_agent::streamed(uint16_t client) {
  std::lock_guard<std::mutex> lock(s_->mu);
  auto it = s_->streams.find(client);
  // Counts bytes queued, which can be ahead of what reached the socket.
  return it == s_->streams.end() ? 0 : it->second.sent;
}

void fake_agent::set_reading(bool on) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->reading = on;
  s_->wake();
}

int fake_agent::socket_fd() {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->wsi ? static_cast<int>(lws_get_socket_fd(s_->wsi)) : -1;
}

std::vector<proxy_message> fake_agent::messages(char type) {
  std::lock_guard<std::mutex> lock(s_->mu);
  std::vector<proxy_message> out;
  for (const proxy_message& m : s_->messages)
    if (!type || (!m.text && !m.bytes.empty() && m.bytes[0] == type)) out.push_back(m);
  return out;
}

std::string fake_agent::client_data(uint16_t client) {
  std::lock_guard<std::mutex> lock(s_->mu);
  auto it = s_->data.find(client);
  return it == s_->data.end() ? "" : it->second;
}

size_t fake_agent::client_bytes(uint16_t client) {
  std::lock_guard<std::mutex> lock(s_->mu);
  auto it = s_->data.find(client);
  return it == s_->data.end() ? 0 : it->second.size();
}

bool fake_agent::wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // cond is checked before the deadline, so a timeout of 0 still checks once.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace testsupport
