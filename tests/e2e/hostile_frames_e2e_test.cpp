// End-to-end: a cloud that completes the tunnel upgrade and then sends
// crafted WebSocket bytes, through the real library into the real agent on a
// socket, plain and over TLS. Each tunnel gets one act of the table (messages
// longer than the agent takes, in fragments or in one frame whose length
// claims 2^63-1 bytes, control frames between the fragments, more bytes
// behind a refusal, a close in the middle of a message); the agent must stay
// alive (sanitizer-clean when built so), close that tunnel and come back.
#include "agent_runner.h"
#include "certs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>

namespace {

using namespace e2e;
using testsupport::describe;

constexpr uint8_t op_continuation = 0x0, op_text = 0x1, op_binary = 0x2, op_close = 0x8, op_ping = 0x9, op_pong = 0xa;
constexpr size_t mib = 1u << 20;
constexpr size_t longest_message = 16 * mib;
const char* const refusal_line = "websocket_callback: message longer than 16777216 bytes refused, closing the tunnel\n";

// One unmasked frame from the cloud; `claimed` is the length in its header
// (the payload that follows may be shorter, as in a frame that lies).
std::string frame(uint8_t opcode, bool fin, const std::string& payload, uint64_t claimed) {
  std::string f(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
  if (claimed < 126) {
    f += static_cast<char>(claimed);
  } else if (claimed < 65536) {
    f += static_cast<char>(126);
    f += static_cast<char>(claimed >> 8);
    f += static_cast<char>(claimed & 0xff);
  } else {
    f += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((claimed >> shift) & 0xff);
  }
  return f + payload;
}
std::string frame(uint8_t opcode, bool fin, const std::string& payload) {
  return frame(opcode, fin, payload, payload.size());
}

// A DATA message head for client 1, then filler.
std::string data_message(size_t length, char fill) {
  return std::string("D\x01\x00", 3) + std::string(length - 3, fill);
}

// Well-formed small DATA messages: what a cloud would send next.
std::string valid_frames_behind() {
  std::string out;
  for (int i = 0; i < 50; i++) out += frame(op_binary, true, data_message(1000, 'r'));
  return out;
}

struct act {
  const char* name;
  std::string bytes;
  bool refused;  // the agent's refusal line
};

std::vector<act> acts() {
  std::vector<act> list;
  {
    // 17 fragments of 1 MiB without FIN: the 17th goes over the limit.
    std::string b = frame(op_binary, false, data_message(mib, 'a'));
    for (int i = 0; i < 16; i++) b += frame(op_continuation, false, std::string(mib, 'b'));
    list.push_back({"SeventeenFragmentsWithoutFin", b + valid_frames_behind(), true});
  }
  {
    // One frame that claims 2^63-1 bytes; 17 MiB of it arrive, more frames
    // inside its claimed length.
    std::string b = frame(op_binary, false, std::string(1, '\x02') + std::string(17 * mib, 'q'), INT64_MAX);
    list.push_back({"OneFrameClaimingTwoToTheSixtyThird", b + valid_frames_behind(), true});
  }
  {
    // Pings and pongs between the fragments of a message that grows past
    // the limit; valid frames behind.
    std::string b = frame(op_binary, false, std::string("O", 1) + std::string(4 * mib - 1, 'o'));
    for (int i = 0; i < 4; i++)
      b += frame(op_ping, true, "p") + frame(op_pong, true, "") +
           frame(op_continuation, false, std::string(4 * mib, 'c'));
    list.push_back({"ControlFramesBetweenFragments", b + valid_frames_behind(), true});
  }
  {
    // One byte over the limit, then bytes that are no frame at all.
    std::string b = frame(op_binary, false, data_message(longest_message / 2, 'd')) +
                    frame(op_continuation, true, std::string(longest_message / 2 + 1, 'e'));
    list.push_back({"OneByteOverThenGarbage", b + std::string(64 * 1024, '\xff'), true});
  }
  {
    // A close in the middle of a message, bytes behind it.
    std::string b = frame(op_binary, false, data_message(1000, 'f')) +
                    frame(op_close, true, std::string("\x03\xe8", 2)) + valid_frames_behind();
    list.push_back({"CloseInTheMiddle", b, false});
  }
  return list;
}

// A connection of the cloud, plain or TLS, non-blocking once set up.
struct channel {
  int fd = -1;
  SSL* ssl = nullptr;

  // > 0 bytes, 0 nothing now, -1 closed or failed.
  ssize_t receive(char* buffer, size_t size) {
    if (!ssl) {
      ssize_t n = recv(fd, buffer, size, 0);
      if (n > 0) return n;
      return n < 0 && (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    }
    int n = SSL_read(ssl, buffer, static_cast<int>(size));
    if (n > 0) return n;
    int e = SSL_get_error(ssl, n);
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
  }
  ssize_t send_some(const char* bytes, size_t size) {
    if (!ssl) {
      ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
      if (n > 0) return n;
      return n < 0 && (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    }
    int n = SSL_write(ssl, bytes, static_cast<int>(std::min<size_t>(size, 1 << 20)));
    if (n > 0) return n;
    int e = SSL_get_error(ssl, n);
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
  }
  void close_now() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
};

// The frames the agent sent: opcode and unmasked payload of each complete one.
std::vector<std::pair<uint8_t, std::string>> agent_frames(const std::string& in) {
  std::vector<std::pair<uint8_t, std::string>> frames;
  size_t at = 0;
  while (in.size() - at >= 2) {
    auto byte = [&](size_t i) { return static_cast<uint8_t>(in[at + i]); };
    uint64_t length = byte(1) & 0x7f;
    size_t head = 2;
    if (length == 126) {
      if (in.size() - at < 4) break;
      length = (uint64_t{byte(2)} << 8) | byte(3);
      head = 4;
    } else if (length == 127) {
      if (in.size() - at < 10) break;
      length = 0;
      for (size_t i = 2; i < 10; i++) length = (length << 8) | byte(i);
      head = 10;
    }
    size_t mask_at = head;
    if (byte(1) & 0x80) head += 4;
    if (in.size() - at < head || in.size() - at - head < length) break;
    std::string payload = in.substr(at + head, length);
    if (byte(1) & 0x80)
      for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(payload[i] ^ in[at + mask_at + i % 4]);
    frames.emplace_back(byte(0) & 0x0f, payload);
    at += head + length;
  }
  return frames;
}

std::string websocket_accept(const std::string& key) {
  std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  return base64_encode(std::string(reinterpret_cast<char*>(digest), size));
}

std::string header_value(const std::string& head, const std::string& name) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  at += name.size() + 3;
  size_t end = head.find("\r\n", at);
  std::string value = head.substr(at, end - at);
  value.erase(0, value.find_first_not_of(' '));
  return value.substr(0, value.find(','));
}

// The cloud on one port: answers the proxy API with itself, and each tunnel
// upgrade with 101, then plays the next act while it reads what the agent
// sends, until the agent's close frame or the end of the connection. Once the acts are played, the next tunnel is kept
// open.
class hostile_cloud {
 public:
  hostile_cloud(std::vector<act> plays, const devcloud::cert_files* tls) : acts_(std::move(plays)) {
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(ctx_, tls->cert.c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, tls->key.c_str(), SSL_FILETYPE_PEM);
    }
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(a);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(listen_fd_, 8) == 0 &&
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &size) == 0)
      port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~hostile_cloud() {
    stopping_ = true;
    thread_.join();
    ::close(listen_fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  hostile_cloud(const hostile_cloud&) = delete;
  hostile_cloud& operator=(const hostile_cloud&) = delete;

  int port() const { return port_; }
  // Tunnels whose upgrade was answered and whose hello arrived.
  size_t tunnels() const { return tunnels_; }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      channel c{accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK), nullptr};
      if (c.fd < 0) continue;
      if (ctx_ && !tls_handshake(c)) {
        c.close_now();
        continue;
      }
      converse(c);
      c.close_now();
    }
  }

  bool tls_handshake(channel& c) {
    c.ssl = SSL_new(ctx_);
    SSL_set_fd(c.ssl, c.fd);
    SSL_set_mode(c.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && !stopping_) {
      int n = SSL_accept(c.ssl);
      if (n == 1) return true;
      int e = SSL_get_error(c.ssl, n);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
      pollfd p{c.fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      poll(&p, 1, 100);
    }
    return false;
  }

  // Sends outbox while reading into inbox, until done(inbox) holds, the
  // agent closes, or the deadline; false when the agent closed.
  bool exchange(channel& c, std::string outbox, std::string& inbox, const std::function<bool(const std::string&)>& done,
                std::chrono::milliseconds limit) {
    size_t sent = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (!done(inbox) && std::chrono::steady_clock::now() < deadline && !stopping_) {
      pollfd p{c.fd, static_cast<short>(POLLIN | (sent < outbox.size() ? POLLOUT : 0)), 0};
      poll(&p, 1, 50);
      ssize_t n;
      while ((n = c.receive(buffer, sizeof(buffer))) > 0) inbox.append(buffer, static_cast<size_t>(n));
      if (n < 0) return false;
      while (sent < outbox.size() && (n = c.send_some(outbox.data() + sent, outbox.size() - sent)) > 0)
        sent += static_cast<size_t>(n);
      if (n < 0) sent = outbox.size();  // the agent stopped reading: nothing more goes out
    }
    return true;
  }

  void converse(channel& c) {
    std::string in;
    auto has_head = [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; };
    exchange(c, "", in, has_head, 10s);
    if (!has_head(in)) return;
    std::string head = in.substr(0, in.find("\r\n\r\n") + 2);
    std::string key = header_value(head, "sec-websocket-key");
    if (key.empty()) {
      std::string body = "{\"domain\":\"127.0.0.1\",\"path\":\"/tunnel/1\",\"proxy_id\":\"p\"}";
      std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
      std::string ignored;
      exchange(
          c, answer, ignored, [](const std::string&) { return false; }, 300ms);
      return;
    }
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        websocket_accept(key) + "\r\nSec-WebSocket-Protocol: " + header_value(head, "sec-websocket-protocol") +
        "\r\n\r\n";
    std::string frames;
    auto hello_arrived = [](const std::string& s) {
      auto f = agent_frames(s);
      return !f.empty() && f[0].first == op_text && f[0].second.compare(0, 1, "{") == 0;
    };
    exchange(c, answer, frames, hello_arrived, 10s);
    if (!hello_arrived(frames)) return;
    size_t index = tunnels_;
    tunnels_++;
    if (index >= acts_.size()) {  // the acts are over: a quiet tunnel
      exchange(
          c, "", frames, [](const std::string&) { return false; }, 600s);
      return;
    }
    auto close_arrived = [](const std::string& s) {
      for (const auto& f : agent_frames(s))
        if (f.first == op_close) return true;
      return false;
    };
    exchange(c, acts_[index].bytes, frames, close_arrived, 60s);
  }

  std::vector<act> acts_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> tunnels_{0};
  std::thread thread_;
};

struct transport {
  const char* name;
  bool tls;
};

void PrintTo(const transport& t, std::ostream* os) { *os << t.name; }

class E2eHostileFrames : public testing::TestWithParam<transport> {};

// Every act ends in the tunnel's close (with the refusal line for a message
// over the limit) and a new tunnel; the agent stays up throughout.
TEST_P(E2eHostileFrames, AgentSurvivesEachActAndTheTunnelComesBack) {
  signal(SIGPIPE, SIG_IGN);
  testsupport::temp_dir dir;
  ASSERT_TRUE(dir.ok());
  devcloud::cert_files certs;
  std::string error;
  if (GetParam().tls) {
    ASSERT_TRUE(devcloud::generate_certs(dir.path(), "127.0.0.1", certs, error)) << error;
  }
  const std::vector<act> table = acts();
  hostile_cloud cloud(table, GetParam().tls ? &certs : nullptr);
  ASSERT_NE(cloud.port(), 0);

  const std::string token = base64_encode("{\"camid\":1,\"cmngrid\":1,\"corlan\":\"127.0.0.1\"}");
  agent_command command{{"--token", token, "-f", forward, "--port", std::to_string(cloud.port())},
                        {"QOR_API_HOST=127.0.0.1"}};
  if (GetParam().tls) command.args.insert(command.args.end(), {"--ca-file", certs.ca});
  else command.args.push_back("--http");
  auto agent = launch(command);
  ASSERT_TRUE(agent);

  size_t refusals = 0;
  for (size_t i = 0; i < table.size(); i++) {
    SCOPED_TRACE(table[i].name);
    // The next tunnel's hello: this act's tunnel was closed and a new one came.
    ASSERT_TRUE(agent->wait_until([&] { return cloud.tunnels() >= i + 2 || !agent->running(); }, quick + retry_window))
        << describe(*agent);
    ASSERT_TRUE(agent->running()) << describe(*agent);
    // (the next act may already be under way)
    refusals += table[i].refused ? 1 : 0;
    EXPECT_GE(occurrences(agent->err(), refusal_line), refusals) << describe(*agent);
  }
  EXPECT_EQ(occurrences(agent->err(), refusal_line), refusals);
  EXPECT_EQ(occurrences(agent->err(), "websocket_callback: established\n"), table.size() + 1);
  interrupt_and_expect_exit_0(*agent);
}

INSTANTIATE_TEST_SUITE_P(Transports, E2eHostileFrames,
                         testing::Values(transport{"Http", false}, transport{"Tls", true}),
                         [](const testing::TestParamInfo<transport>& p) { return std::string(p.param.name); });

}  // namespace
