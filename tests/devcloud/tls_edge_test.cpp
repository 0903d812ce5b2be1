// Tests of the devcloud's TLS edge: the client's frames unmasked in passing
// (a table of streams, cut into pieces at every place), and the edge in a
// real devcloud: frames whose heads are split between TLS records reach the
// public client byte-exact, a handshake that stalls is closed at its
// deadline, clients that close in the middle of a record or of a handshake
// cost nothing that stays, and many connections come and go.
#include "devcloud_fixture.h"
#include "fake_agent.h"
#include "frame_unmask.h"
#include "tcp_tools.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::describe;
using testsupport::devcloud;
using testsupport::devcloud_options;

constexpr auto quick = 10s;

// ---- frames -----------------------------------------------------------------

struct frame_shape {
  uint8_t first;  // FIN and opcode
  size_t length;
  bool masked;
  uint8_t key[4];
};

std::string payload_of(size_t n, size_t seed) {
  std::string p(n, '\0');
  for (size_t i = 0; i < n; i++) p[i] = static_cast<char>((i * 131 + seed * 7 + i / 253) & 0xff);
  return p;
}

// A frame as the client sends it (masked with its key) and as the server
// should see it after the edge (key zero, payload in clear).
void build_frame(const frame_shape& f, const std::string& payload, std::string& sent, std::string& expected) {
  std::string head(1, static_cast<char>(f.first));
  const uint8_t mask_bit = f.masked ? 0x80 : 0;
  if (f.length < 126) {
    head += static_cast<char>(mask_bit | f.length);
  } else if (f.length <= 0xffff) {
    head += static_cast<char>(mask_bit | 126);
    head += static_cast<char>(f.length >> 8);
    head += static_cast<char>(f.length & 0xff);
  } else {
    head += static_cast<char>(mask_bit | 127);
    for (int i = 7; i >= 0; i--) head += static_cast<char>((static_cast<uint64_t>(f.length) >> (8 * i)) & 0xff);
  }
  sent += head;
  expected += head;
  if (f.masked) {
    sent.append(reinterpret_cast<const char*>(f.key), 4);
    expected.append(4, '\0');
  }
  for (size_t i = 0; i < payload.size(); i++) sent += static_cast<char>(payload[i] ^ (f.masked ? f.key[i & 3] : 0));
  expected += payload;
}

struct unmask_case {
  const char* name;
  std::vector<frame_shape> frames;
};

const unmask_case unmask_cases[] = {
    {"ShortBinary", {{0x82, 5, true, {0x11, 0x22, 0x33, 0x44}}}},
    {"EmptyThenShort", {{0x82, 0, true, {1, 2, 3, 4}}, {0x81, 9, true, {0xff, 0, 0xaa, 0x55}}}},
    {"SixteenBitLength", {{0x82, 16380, true, {0xde, 0xad, 0xbe, 0xef}}}},
    {"SixtyFourBitLength", {{0x82, 70001, true, {0x01, 0x80, 0x7f, 0xfe}}}},
    {"FragmentedWithPingBetween",
     {{0x02, 1000, true, {9, 8, 7, 6}}, {0x89, 4, true, {5, 5, 5, 5}}, {0x80, 1001, true, {0x10, 0x20, 0x30, 0x40}}}},
    {"UnmaskedPassesUnchanged", {{0x82, 300, false, {0, 0, 0, 0}}, {0x82, 7, true, {0xa5, 0x5a, 0xc3, 0x3c}}}},
    {"ZeroKeyStaysAsItIs", {{0x82, 33, true, {0, 0, 0, 0}}}},
    {"CloseFrame", {{0x88, 2, true, {0x77, 0x66, 0x55, 0x44}}}},
};

void PrintTo(const unmask_case& c, std::ostream* os) { *os << c.name; }

class FrameUnmask : public ::testing::TestWithParam<unmask_case> {
 protected:
  void SetUp() override {
    size_t seed = 0;
    for (const frame_shape& f : GetParam().frames) build_frame(f, payload_of(f.length, seed++), sent, expected);
  }
  // Runs the stream through in the pieces cut at the given offsets.
  std::string through(const std::vector<size_t>& cuts, bool in_place) {
    ::devcloud::unmask_state st;
    std::string out(sent.size(), '\x5c');
    std::string in = sent;
    size_t at = 0;
    for (size_t i = 0; i <= cuts.size(); i++) {
      const size_t end = i < cuts.size() ? cuts[i] : sent.size();
      auto* from = reinterpret_cast<const uint8_t*>(in.data() + at);
      auto* to = in_place ? reinterpret_cast<uint8_t*>(&in[at]) : reinterpret_cast<uint8_t*>(&out[at]);
      ::devcloud::unmask_frames(st, from, to, end - at);
      at = end;
    }
    return in_place ? in : out;
  }
  std::string sent, expected;
};

TEST_P(FrameUnmask, WholeStreamAndEveryTwoPieceCut) {
  EXPECT_TRUE(through({}, false) == expected);
  EXPECT_TRUE(through({}, true) == expected);
  // Every cut within the first 40 bytes and around each later frame's head.
  for (size_t cut = 1; cut < sent.size(); cut += cut < 40 ? 1 : 997)
    ASSERT_TRUE(through({cut}, cut % 2 == 0) == expected) << "cut at " << cut;
}

TEST_P(FrameUnmask, OneByteAtATime) {
  std::vector<size_t> cuts;
  for (size_t i = 1; i < sent.size(); i++) cuts.push_back(i);
  EXPECT_TRUE(through(cuts, false) == expected);
}

INSTANTIATE_TEST_SUITE_P(Streams, FrameUnmask, ::testing::ValuesIn(unmask_cases),
                         [](const ::testing::TestParamInfo<unmask_case>& p) { return std::string(p.param.name); });

// The loop's side: records cut at the ends of the answer's head and of frames.
struct record_case {
  const char* name;
  std::vector<size_t> payloads;  // of the server's frames after a "101" answer
  std::vector<size_t> records;   // the record lengths expected, all bytes at hand
};

// Frame lengths: 2 + 0/2/8 + payload, unmasked.
size_t framed(size_t payload) { return payload + (payload < 126 ? 2 : payload <= 0xffff ? 4 : 10); }

const std::string answer_head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";

const record_case record_cases[] = {
    {"OneMessagePerRecord", {16380, 16380, 16380}, {answer_head.size(), 16384, 16384, 16384}},
    {"SmallFramesShareARecordWithTheAnswer", {3, 10, 100}, {answer_head.size() + framed(3) + framed(10) + framed(100)}},
    {"ALongFrameIsCutAtTheLimitThenItsRestLeadsTheNext",
     {40000, 5},
     {answer_head.size(), 16384, 16384, framed(40000) - 2 * 16384 + framed(5)}},
    {"TheLimitIsKept", {10000, 10000, 10000}, {answer_head.size() + framed(10000), framed(10000), framed(10000)}},
    {"EmptyFrames", {0, 0, 16380}, {answer_head.size() + framed(0) * 2, 16384}},
};

void PrintTo(const record_case& c, std::ostream* os) { *os << c.name; }

class RecordCuts : public ::testing::TestWithParam<record_case> {};

std::string server_frame(size_t payload) {
  std::string f(1, '\x82');
  if (payload < 126) {
    f += static_cast<char>(payload);
  } else if (payload <= 0xffff) {
    f += '\x7e';
    f += static_cast<char>(payload >> 8);
    f += static_cast<char>(payload & 0xff);
  } else {
    f += '\x7f';
    for (int i = 7; i >= 0; i--) f += static_cast<char>((static_cast<uint64_t>(payload) >> (8 * i)) & 0xff);
  }
  // Payload bytes that look like heads and blank lines, to catch a parser
  // that looks at them.
  for (size_t i = 0; i < payload; i++) f += "\r\n\x82\x7f"[i % 4];
  return f;
}

TEST_P(RecordCuts, WholeFramesUpToTheLimit) {
  std::string stream = answer_head;
  for (size_t p : GetParam().payloads) stream += server_frame(p);
  ::devcloud::frame_cursor c;
  std::vector<size_t> records;
  const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());
  size_t at = 0;
  while (at < stream.size() && records.size() < 64) {
    const size_t k = ::devcloud::record_length(c, bytes + at, stream.size() - at, 16384);
    ASSERT_GT(k, 0u) << "at " << at;
    for (size_t done = 0; done < k;) {
      bool ended;
      done += ::devcloud::frame_step(c, bytes + at + done, k - done, ended);
    }
    records.push_back(k);
    at += k;
  }
  EXPECT_EQ(records, GetParam().records);
}

TEST(RecordCutsPartly, AFrameNotYetWholeWaitsUnlessItIsLongerThanARecord) {
  const std::string frame = server_frame(1000);
  ::devcloud::frame_cursor c;
  bool ended;
  const auto* head = reinterpret_cast<const uint8_t*>(answer_head.data());
  ASSERT_EQ(::devcloud::frame_step(c, head, answer_head.size(), ended), answer_head.size());
  EXPECT_TRUE(ended);
  const auto* bytes = reinterpret_cast<const uint8_t*>(frame.data());
  for (size_t have : {size_t{1}, size_t{3}, size_t{500}, frame.size() - 1})
    EXPECT_EQ(::devcloud::record_length(c, bytes, have, 16384), 0u) << have << " bytes at hand";
  EXPECT_EQ(::devcloud::record_length(c, bytes, frame.size(), 16384), frame.size());
  // Longer than the record: as much as the record takes.
  EXPECT_EQ(::devcloud::record_length(c, bytes, 600, 512), 512u);
}

INSTANTIATE_TEST_SUITE_P(Streams, RecordCuts, ::testing::ValuesIn(record_cases),
                         [](const ::testing::TestParamInfo<record_case>& p) { return std::string(p.param.name); });

// ---- the edge in a devcloud ---------------------------------------------------

devcloud_options tls_cloud() {
  devcloud_options o;
  o.devices = {"DEV1:pw"};
  return o;
}

int open_fds(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (readdir(d)) n++;
  closedir(d);
  return n;
}

// A TLS client on a blocking socket, certificate not checked (the edge's
// behaviour is under test here, not the chain).
class tls_client {
 public:
  explicit tls_client(int port) : fd_(testsupport::connect_local(port)) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    if (fd_ < 0) return;
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL_set_fd(ssl_, fd_);
  }
  ~tls_client() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }
  tls_client(const tls_client&) = delete;
  tls_client& operator=(const tls_client&) = delete;

  bool handshake() { return fd_ >= 0 && SSL_connect(ssl_) == 1; }
  // One SSL_write per piece: each piece is a record of its own.
  bool write(const std::string& bytes) {
    return bytes.empty() ||
           SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  // Reads until needle has arrived or the connection ends; all that came.
  std::string read_until(const std::string& needle) {
    std::string got;
    char buf[4096];
    while (got.find(needle) == std::string::npos) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // The ciphertext of one record of bytes, made without sending it.
  std::string sealed(const std::string& bytes) {
    BIO* mem = BIO_new(BIO_s_mem());
    BIO* sock = SSL_get_wbio(ssl_);
    BIO_up_ref(sock);
    SSL_set0_wbio(ssl_, mem);
    SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    char* data = nullptr;
    const long n = BIO_get_mem_data(mem, &data);
    std::string out(data, static_cast<size_t>(n));
    SSL_set0_wbio(ssl_, sock);
    return out;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

bool send_all(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// True when the peer closes fd within timeout (whatever it sent first).
bool closed_by_peer(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
}

std::string upgrade_request(const std::string& token) {
  return "GET /tunnel/1 HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Protocol: ra-proxy\r\nAuthorization: " +
         token + "\r\n\r\n";
}

std::string request(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
}

TEST(TlsEdge, FramesSplitBetweenRecordsReachThePublicClientByteExact) {
  devcloud dc(tls_cloud());
  ASSERT_TRUE(dc.ready());
  tls_client agent(dc.port());
  ASSERT_TRUE(agent.handshake());
  ASSERT_TRUE(agent.write(upgrade_request(dc.mint_token("DEV1"))));
  const std::string answer = agent.read_until("\r\n\r\n");
  ASSERT_EQ(answer.rfind("HTTP/1.1 101 ", 0), 0u) << answer;
  std::string hello, ignored;
  const std::string hello_text = testsupport::hello_json({testsupport::fake_forward{}});
  build_frame({0x81, hello_text.size(), true, {3, 1, 4, 1}}, hello_text, hello, ignored);
  ASSERT_TRUE(agent.write(hello));
  ASSERT_TRUE(dc.wait_for_tunnel(quick)) << describe(dc.proc());
  const int port = dc.public_port("web");
  const int reader = testsupport::connect_local(port);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(dc.proc().wait_until([&] { return !dc.tunnels().empty() && dc.tunnels()[0].clients == 1; }, quick));

  // DATA for client 1 in frames of every length form, some fragmented, each
  // written in pieces cut inside its head (and its key) at a different place.
  std::string want;
  const size_t lengths[] = {1, 100, 125, 126, 4000, 16381, 65535, 65536, 100000};
  size_t cut = 1;
  for (size_t i = 0; i < sizeof lengths / sizeof lengths[0]; i++) {
    const std::string payload = payload_of(lengths[i], i + 1);
    const std::string message = std::string("D\x01\x00", 3) + payload;
    want += payload;
    const bool fragmented = i % 3 == 2;
    const size_t first_len = fragmented ? message.size() / 2 : message.size();
    std::string frames, unused;
    const uint8_t k = static_cast<uint8_t>(0x30 + i);
    build_frame({static_cast<uint8_t>(fragmented ? 0x02 : 0x82), first_len, true, {k, 0x9c, 0x00, 0xf1}},
                message.substr(0, first_len), frames, unused);
    if (fragmented)
      build_frame({0x80, message.size() - first_len, true, {0x5e, k, 0x77, 0x01}}, message.substr(first_len), frames,
                  unused);
    const size_t at = cut++ % 14 + 1;  // 1..14: within the longest head
    ASSERT_TRUE(agent.write(frames.substr(0, at)));
    ASSERT_TRUE(agent.write(frames.substr(at)));
  }
  std::string got;
  char buf[65536];
  timeval tv{10, 0};
  setsockopt(reader, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (got.size() < want.size()) {
    const ssize_t n = recv(reader, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(reader);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the bytes differ from those sent";
}

TEST(TlsEdge, StalledHandshakeIsClosedAtItsDeadlineAndHoldsUpNobody) {
  setenv("CORLAN_TEST_HANDSHAKE_DEADLINE_MS", "500", 1);
  devcloud dc(tls_cloud());
  unsetenv("CORLAN_TEST_HANDSHAKE_DEADLINE_MS");
  ASSERT_TRUE(dc.ready());
  // One client says nothing, another half a ClientHello.
  const int silent = testsupport::connect_local(dc.port());
  const int half = testsupport::connect_local(dc.port());
  ASSERT_GE(silent, 0);
  ASSERT_GE(half, 0);
  ASSERT_TRUE(send_all(half, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));
  // Meanwhile the service answers others.
  tls_client other(dc.port());
  ASSERT_TRUE(other.handshake());
  ASSERT_TRUE(other.write(request("/nowhere")));
  EXPECT_EQ(other.read_until("\r\n\r\n").rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_TRUE(closed_by_peer(silent, quick));
  EXPECT_TRUE(closed_by_peer(half, quick));
  EXPECT_TRUE(dc.proc().wait_for_stderr("a client's TLS handshake timed out after 500 ms", quick))
      << describe(dc.proc());
  close(silent);
  close(half);
}

TEST(TlsEdge, ClientsThatCloseMidRecordOrMidHandshakeLeaveNothingBehind) {
  devcloud dc(tls_cloud());
  ASSERT_TRUE(dc.ready());
  const pid_t pid = dc.proc().pid();
  {
    tls_client warm(dc.port());  // the first connection sets up what stays for good
    ASSERT_TRUE(warm.handshake());
    ASSERT_TRUE(warm.write(request("/nowhere")));
    warm.read_until("never");
  }
  ASSERT_TRUE(dc.proc().wait_until([&] { return open_fds(pid) > 0; }, quick));
  std::this_thread::sleep_for(200ms);
  const int baseline = open_fds(pid);
  for (int round = 0; round < 3; round++) {
    // Half of a record with the start of a request, then gone.
    tls_client mid(dc.port());
    ASSERT_TRUE(mid.handshake());
    const std::string record = mid.sealed(request("/nowhere"));
    ASSERT_GT(record.size(), 10u);
    ASSERT_TRUE(send_all(mid.fd(), record.substr(0, record.size() / 2)));
    // A whole record of half a request, then a reset.
    tls_client reset(dc.port());
    ASSERT_TRUE(reset.handshake());
    ASSERT_TRUE(reset.write("GET /nowhere HTTP/1.1\r\nHo"));
    linger hard{1, 0};
    setsockopt(reset.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    // Half a handshake, then gone.
    const int early = testsupport::connect_local(dc.port());
    ASSERT_TRUE(send_all(early, std::string("\x16\x03\x01\x00\x40", 5)));
    close(early);
  }
  tls_client after(dc.port());
  ASSERT_TRUE(after.handshake());
  ASSERT_TRUE(after.write(request("/nowhere")));
  EXPECT_EQ(after.read_until("\r\n\r\n").rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_TRUE(dc.proc().wait_until([&] { return open_fds(pid) <= baseline; }, quick))
      << open_fds(pid) << " descriptors open, " << baseline << " before";
}

TEST(TlsEdge, ManyConnectionsAtOnceAreAllServedAndAllReleased) {
  devcloud dc(tls_cloud());
  ASSERT_TRUE(dc.ready());
  const pid_t pid = dc.proc().pid();
  const int before = open_fds(pid);
  constexpr int count = 64;
  std::vector<std::unique_ptr<tls_client>> clients;
  for (int i = 0; i < count; i++) {
    clients.push_back(std::make_unique<tls_client>(dc.port()));
    ASSERT_TRUE(clients.back()->handshake()) << "connection " << i;
  }
  for (auto& c : clients) ASSERT_TRUE(c->write(request("/nowhere")));
  int answered = 0;
  for (auto& c : clients) answered += c->read_until("\r\n\r\n").rfind("HTTP/1.1 404", 0) == 0 ? 1 : 0;
  EXPECT_EQ(answered, count);
  clients.clear();
  EXPECT_TRUE(dc.proc().wait_until([&] { return open_fds(pid) <= before; }, quick))
      << open_fds(pid) << " descriptors open, " << before << " before";
}

}  // namespace
