// End-to-end tests of corlan-devcloud: a real devcloud per test, exercised
// with curl (TLS verified against the generated CA) and through the
// control interface of the test-support fixture.
#include "devcloud_fixture.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>

namespace {

using namespace std::chrono_literals;
using testsupport::child_process;
using testsupport::devcloud;
using testsupport::devcloud_options;
using testsupport::recorded_request;
using testsupport::temp_dir;

// Outcome of one curl run: exit stays -1 when curl cannot be started or does not finish within the
// wait, and status stays 0 with an empty body when the output holds no newline.
struct curl_result {
  int exit = -1;  // curl's exit code (0 ok, 52 empty reply, 60 bad certificate, ...)
  int status = 0;
  std::string body;
};

// Runs curl against the devcloud's service URL + path, verifying TLS with its CA.
curl_result curl(const devcloud& dc, const std::string& path, const std::vector<std::string>& extra = {},
                 const std::string& base_url = "") {
  // "-o -" sends the body to stdout and "-w" appends a newline and the HTTP code, so the last line
  // of the output is the status; "--noproxy *" keeps curl from using a proxy set in the
  // environment, and its own 10 s limit stays under the 15 s wait below.
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--noproxy", "*", "--max-time", "10", "-o", "-", "-w",
                                   "\n%{http_code}"};
  // Verification uses the devcloud's CA only when the fixture reports a CA file.
  if (!dc.ca_file().empty()) argv.insert(argv.end(), {"--cacert", dc.ca_file()});
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back((base_url.empty() ? dc.service_url() : base_url) + path);
  auto p = child_process::start(argv);
  curl_result r;
  if (!p) return r;
  // An empty optional means the wait ran out, which leaves exit at -1.
  std::optional<int> code = p->wait_exit(15s);
  r.exit = code.value_or(-1);
  const std::string out = p->out();
  // Splits at the last newline: output "{\"ok\":1}\n404" gives nl 8, status 404 and body
  // "{\"ok\":1}"; with "-D -" the headers land in the body too.
  const size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return r;
  // curl writes 000 when no answer came, so status reads 0 then.
  r.status = std::atoi(out.c_str() + nl + 1);
  r.body = out.substr(0, nl);
  return r;
}

std::string auth(const std::string& value) { return "Authorization: " + value; }

// Decodes standard base64 six bits at a time and emits a byte whenever eight are pending: "eyJ"
// adds 30, 50 and 9, giving '{' after 12 bits and '"' after 18. It stops at the first '=', and any
// character outside the alphabet (newline, '-', '_') yields a marker that fails to parse as JSON.
// value may wrap, but only its low bits are read.
std::string base64_decode(const std::string& in) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0, value = 0;
  for (char c : in) {
    if (c == '=') break;
    const size_t v = alphabet.find(c);
    if (v == std::string::npos) return "<invalid base64>";
    value = (value << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xff);
    }
  }
  return out;
}

// Owns one parsed cJSON tree and deletes it once, hence not copyable; doc is null when the text is
// not JSON.
struct json {
  explicit json(const std::string& text) : doc(cJSON_Parse(text.c_str())) {}
  ~json() { cJSON_Delete(doc); }
  json(const json&) = delete;
  json& operator=(const json&) = delete;
  std::string str(const char* name) const {
    const cJSON* i = cJSON_GetObjectItemCaseSensitive(doc, name);
    // A missing or non-string member gives a marker naming it, so a failed EXPECT_EQ shows which
    // member was absent.
    return cJSON_IsString(i) ? i->valuestring : "<missing " + std::string(name) + ">";
  }
  double num(const char* name) const {
    const cJSON* i = cJSON_GetObjectItemCaseSensitive(doc, name);
    // -1 stands for a missing or non-number member; the tests expect ports and ids above zero, so
    // -1 fails them.
    return cJSON_IsNumber(i) ? i->valuedouble : -1;
  }
  cJSON* doc;
};

// The serial goes in unencoded; an empty serial gives "?serial_id=", which the "no serial" case
// uses.
std::string token_path(const std::string& serial) { return "/v1/token?serial_id=" + serial; }

// Fetches a token from the token service; "" when the answer is not 200.
std::string fetch_token(const devcloud& dc, const std::string& serial, const std::string& password) {
  curl_result r = curl(dc, token_path(serial), {"-H", auth(password)});
  // Any status other than 200 gives ""; a 200 without access_token gives the non-empty missing
  // marker instead.
  return r.status == 200 ? json(r.body).str("access_token") : "";
}

// Options with only the device list set, each entry "serial:password".
devcloud_options with_devices(std::vector<std::string> devices) {
  devcloud_options o;
  o.devices = std::move(devices);
  return o;
}

// Runs once over TLS and once over plain HTTP; the ready line must be all of stdout, end with a
// single newline, and say ca=none without TLS.
TEST(DevcloudReadyLine, AnnouncesSchemeHostPortsAndCa) {
  for (bool http : {false, true}) {
    devcloud_options o;
    o.http = http;
    devcloud dc(o);
    ASSERT_TRUE(dc.ready());
    const std::string ca = http ? "none" : dc.ca_file();
    const std::string expected = std::string("corlan-devcloud ready: service=") + (http ? "http" : "https") +
                                 "://localhost:" + std::to_string(dc.port()) +
                                 " control=http://127.0.0.1:" + std::to_string(dc.control_port()) + " ca=" + ca + "\n";
    EXPECT_EQ(dc.proc().out(), expected);
    EXPECT_NE(dc.port(), dc.control_port());
    if (!http) {
      EXPECT_EQ(ca.front(), '/');
      // The CA file is given by absolute path and is named ca.pem.
      EXPECT_EQ(ca.substr(ca.rfind('/')), "/ca.pem");
      struct stat st {};
      EXPECT_EQ(stat(ca.c_str(), &st), 0) << ca;
    }
    EXPECT_EQ(testsupport::http_request(dc.control_port(), "GET", "/health").body, R"({"ok":true})");
    // An unknown service path answers 404 in both schemes.
    EXPECT_EQ(curl(dc, "/elsewhere").status, 404) << (http ? "http" : "https");
  }
}

// True when a TCP connection to addr:port (an IPv4 or IPv6 literal) is accepted.
bool accepts(const std::string& addr, int port) {
  // The storage is zeroed, and the IPv4 and IPv6 views share it, so only the one that parses is
  // filled; names such as "localhost" are not resolved and give false.
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, addr.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, addr.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    return false;
  }
  // SOCK_CLOEXEC keeps the descriptor out of processes that child_process starts meanwhile.
  const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A blocking connect succeeds once the listener completes the handshake; a refused port gives
  // false, and the descriptor is closed either way.
  const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// Collects an object's member names so the whole set is compared at once: an extra or a missing
// member both fail.
std::set<std::string> member_names(const cJSON* doc) {
  std::set<std::string> names;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, doc) names.insert(item->string);
  return names;
}

// One listener setup; name becomes the test's suffix through the lambda of the instantiation and
// PrintTo.
struct ready_file_case {
  const char* name;
  bool http;
  std::string listen;  // service listen address
};

// gtest prints a parameter with PrintTo in its messages, so only the short name appears.
void PrintTo(const ready_file_case& c, std::ostream* os) { *os << c.name; }

class DevcloudReadyFile : public ::testing::TestWithParam<ready_file_case> {};

// The ready file must be one JSON line, written under a .tmp name that no longer exists
// afterwards, with exactly the listed members agreeing with the ready line and with listeners that
// really accept.
TEST_P(DevcloudReadyFile, HoldsEveryListenerAndMatchesTheReadyLine) {
  const ready_file_case& c = GetParam();
  devcloud_options o;
  o.http = c.http;
  o.extra_args = {"--listen", c.listen};
  devcloud dc(o);
  ASSERT_TRUE(dc.ready());
  const std::string text = testsupport::read_file(dc.ready_file());
  ASSERT_FALSE(text.empty());
  // The only newline is the last character.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line: " << text;
  struct stat st {};
  EXPECT_NE(stat((dc.ready_file() + ".tmp").c_str(), &st), 0) << "the temporary file was renamed";

  json doc(text);
  ASSERT_TRUE(cJSON_IsObject(doc.doc)) << text;
  EXPECT_EQ(member_names(doc.doc),
            (std::set<std::string>{"service_url", "scheme", "host", "listen", "port", "control_url", "control_port",
                                   "ca_file", "public_listen", "pid"}));
  const std::string scheme = c.http ? "http" : "https";
  // A missing port reads -1, which then fails the URL and connection checks.
  const int port = static_cast<int>(doc.num("port")), control_port = static_cast<int>(doc.num("control_port"));
  EXPECT_EQ(doc.str("scheme"), scheme);
  EXPECT_EQ(doc.str("host"), "localhost");
  EXPECT_EQ(doc.str("listen"), c.listen);
  EXPECT_EQ(doc.str("service_url"), scheme + "://localhost:" + std::to_string(port));
  EXPECT_EQ(doc.str("control_url"), "http://127.0.0.1:" + std::to_string(control_port));
  EXPECT_EQ(doc.str("public_listen"), "127.0.0.1");
  EXPECT_EQ(doc.num("pid"), static_cast<double>(dc.proc().pid()));
  const cJSON* ca = cJSON_GetObjectItemCaseSensitive(doc.doc, "ca_file");
  const std::string ca_text = cJSON_IsString(ca) ? ca->valuestring : "none";
  // Without TLS ca_file is JSON null, otherwise a path; null maps to "none", as on the ready line.
  EXPECT_EQ(cJSON_IsNull(ca), c.http);
  if (!c.http) {
    EXPECT_EQ(stat(ca_text.c_str(), &st), 0) << ca_text;
  }

  // The same facts as the ready line on stdout, which is already there.
  EXPECT_EQ(dc.proc().out(), "corlan-devcloud ready: service=" + doc.str("service_url") +
                                 " control=" + doc.str("control_url") + " ca=" + ca_text + "\n");
  // The listeners are really open: the service (TLS verified with ca_file) and the control port.
  EXPECT_TRUE(accepts(c.listen, port));
  EXPECT_TRUE(accepts("127.0.0.1", control_port));
  EXPECT_EQ(testsupport::http_request(control_port, "GET", "/health").body, R"({"ok":true})");
  // An IPv6 literal needs brackets in a URL.
  const std::string base = scheme + "://" + (c.listen == "::1" ? "[::1]" : c.listen) + ":" + std::to_string(port);
  curl_result r = curl(dc, "/elsewhere", {}, base);
  EXPECT_EQ(r.exit, 0) << base;
  EXPECT_EQ(r.status, 404) << base;
}

INSTANTIATE_TEST_SUITE_P(Listeners, DevcloudReadyFile,
                         ::testing::Values(ready_file_case{"Tls", false, "127.0.0.1"},
                                           ready_file_case{"Http", true, "127.0.0.1"},
                                           ready_file_case{"TlsOnIpv6Loopback", false, "::1"}),
                         [](const ::testing::TestParamInfo<ready_file_case>& i) { return std::string(i.param.name); });

// Started directly, with the ready file at a path of the test's choosing.
std::unique_ptr<child_process> start_with_ready_file(const std::string& path) {
  // Bypasses the fixture so the test owns the ready file's path and its lifetime; plain HTTP
  // avoids generating certificates.
  return child_process::start({CORLAN_DEVCLOUD_BIN, "--http", "--ready-file", path});
}

// The stale file holds port 1 and no control_port, so the wait below succeeds only once the
// devcloud has replaced it.
TEST(DevcloudReadyFileLife, ReplacesAStaleFileAndRemovesItOnExit) {
  temp_dir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("ready.json");
  std::ofstream(path) << "{\"port\":1}";  // left by an earlier run
  auto p = start_with_ready_file(path);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->wait_for_stdout("corlan-devcloud ready: ", 10s)) << describe(*p);
  // Polls the file, since the ready line alone does not show the file's content has been replaced.
  ASSERT_TRUE(p->wait_until([&] { return json(testsupport::read_file(path)).num("control_port") > 0; }, 10s))
      << testsupport::read_file(path);
  EXPECT_TRUE(accepts("127.0.0.1", static_cast<int>(json(testsupport::read_file(path)).num("port"))));
  p->send_signal(SIGTERM);
  // SIGTERM ends with exit 0, after which neither the file nor its .tmp may remain.
  EXPECT_EQ(p->wait_exit(5s), 0) << describe(*p);
  struct stat st {};
  EXPECT_NE(stat(path.c_str(), &st), 0) << "the ready file is removed on exit";
  EXPECT_NE(stat((path + ".tmp").c_str(), &st), 0);
}

// The parent directory does not exist, so the .tmp cannot be created: exit 1, no ready line, and
// stderr names the .tmp path.
TEST(DevcloudReadyFileLife, UnwritablePathStopsTheStartBeforeAnythingListens) {
  temp_dir dir;
  ASSERT_TRUE(dir.ok());
  auto p = start_with_ready_file(dir.file("missing/ready.json"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->wait_exit(10s), 1) << describe(*p);
  EXPECT_EQ(p->out(), "") << "no ready line";
  EXPECT_NE(p->err().find("corlan-devcloud: cannot write the ready file " + dir.file("missing/ready.json.tmp")),
            std::string::npos)
      << p->err();
}

// The generated key must be readable and writable by its owner alone; st_mode is masked to its
// permission bits.
TEST(DevcloudTls, GeneratedFilesAndKeyMode) {
  devcloud dc;
  ASSERT_TRUE(dc.ready());
  // The generated key and certificate sit in the CA file's directory.
  const std::string dir = dc.ca_file().substr(0, dc.ca_file().rfind('/'));
  struct stat st {};
  ASSERT_EQ(stat((dir + "/server.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(stat((dir + "/server.pem").c_str(), &st), 0);
}

// The certificate must verify under both loopback names: 404 from an unknown path with curl exit
// 0.
TEST(DevcloudTls, VerifiesAgainstGeneratedCaForEveryLoopbackName) {
  devcloud dc;
  ASSERT_TRUE(dc.ready());
  const std::string port = std::to_string(dc.port());
  for (const std::string& base : {"https://localhost:" + port, "https://127.0.0.1:" + port}) {
    curl_result r = curl(dc, "/nowhere", {}, base);
    EXPECT_EQ(r.exit, 0) << base;
    EXPECT_EQ(r.status, 404) << base;
  }
  // Without the generated CA the certificate must not verify.
  auto p = child_process::start({"/usr/bin/curl", "-s", "--noproxy", "*", "--max-time", "10", "--capath",
                                 "/nonexistent", "--cacert", "/dev/null", dc.service_url() + "/"});
  ASSERT_TRUE(p);
  std::optional<int> code = p->wait_exit(15s);
  // A missing code means curl did not finish in time, which is not the failure looked for.
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
}

// The first devcloud stays alive so its files exist while the second serves with them and reports
// the same CA path.
TEST(DevcloudTls, ReusesGivenCertificateFiles) {
  devcloud first;
  ASSERT_TRUE(first.ready());
  const std::string dir = first.ca_file().substr(0, first.ca_file().rfind('/'));
  devcloud_options o;
  o.extra_args = {"--cert", dir + "/server.pem", "--key", dir + "/server.key", "--ca", first.ca_file()};
  devcloud second(o);
  ASSERT_TRUE(second.ready());
  EXPECT_EQ(second.ca_file(), first.ca_file());
  curl_result r = curl(second, "/nowhere");
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.status, 404);
}

// Tokens are base64 JSON naming camid, cmngrid and the --host name under corlan.
TEST(DevcloudTokenService, MintsTokenNamingHostAndDevice) {
  devcloud_options o = with_devices({"abc-1:Secret", "XYZ:pw2"});
  o.host = "cloud.devcloud.test";
  devcloud dc(o);
  ASSERT_TRUE(dc.ready());
  struct device_case {
    const char* serial;
    const char* password;
    int camid;
  };
  // Credentials answer upper-cased: "abc-1:Secret" is fetched as ABC-1 with SECRET, and camids
  // count from 1 in the order devices are given.
  for (const device_case& c : {device_case{"ABC-1", "SECRET", 1}, device_case{"XYZ", "PW2", 2}}) {
    // The certificate also names --host, so TLS verifies when the name resolves to the devcloud.
    const std::string resolve = o.host + ":" + std::to_string(dc.port()) + ":127.0.0.1";
    curl_result r = curl(dc, token_path(c.serial), {"-H", auth(c.password), "--resolve", resolve});
    ASSERT_EQ(r.exit, 0);
    ASSERT_EQ(r.status, 200) << r.body;
    json answer(r.body);
    json token(base64_decode(answer.str("access_token")));
    ASSERT_TRUE(cJSON_IsObject(token.doc)) << answer.str("access_token");
    EXPECT_EQ(token.num("camid"), c.camid) << c.serial;
    EXPECT_EQ(token.num("cmngrid"), 1);
    EXPECT_EQ(token.str("corlan"), "cloud.devcloud.test");
  }
}

// Serial and password match upper-cased only; an unknown or wrongly cased serial gives 401, a
// wrong, wrongly cased or missing password 403, and each body must contain body_has.
TEST(DevcloudTokenService, AnswersByCredentials) {
  devcloud dc(with_devices({"abc-1:Secret"}));
  ASSERT_TRUE(dc.ready());
  struct token_case {
    const char* name;
    std::string serial;
    std::vector<std::string> headers;
    int status;
    std::string body_has;
  };
  const token_case cases[] = {
      {"upper-cased credentials", "ABC-1", {"-H", auth("SECRET")}, 200, "access_token"},
      {"unknown serial", "NOPE", {"-H", auth("SECRET")}, 401, R"({"error":"no token for this device"})"},
      {"serial not upper-cased", "abc-1", {"-H", auth("SECRET")}, 401, "no token"},
      {"wrong password", "ABC-1", {"-H", auth("OTHER")}, 403, "error"},
      {"password not upper-cased", "ABC-1", {"-H", auth("Secret")}, 403, "error"},
      {"no authorization", "ABC-1", {}, 403, "error"},
      {"no serial", "", {"-H", auth("SECRET")}, 401, "no token"},
  };
  for (const token_case& c : cases) {
    curl_result r = curl(dc, token_path(c.serial), c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_NE(r.body.find(c.body_has), std::string::npos) << c.name << ": " << r.body;
  }
}

// "-D -" writes the headers ahead of the body into stdout, so the parsed body holds both; 16 is
// the length of "content-length: " and 4 that of the blank line, so the header must equal the
// bytes after it.
TEST(DevcloudTokenService, AnswersJsonWithContentLength) {
  devcloud dc(with_devices({"A1:P"}));
  ASSERT_TRUE(dc.ready());
  curl_result full = curl(dc, token_path("A1"), {"-H", auth("P"), "-D", "-"});
  EXPECT_NE(full.body.find("content-type: application/json"), std::string::npos) << full.body;
  const size_t cl = full.body.find("content-length: ");
  ASSERT_NE(cl, std::string::npos) << full.body;
  const size_t body_at = full.body.find("\r\n\r\n");
  EXPECT_EQ(std::strtoul(full.body.c_str() + cl + 16, nullptr, 10), full.body.size() - body_at - 4);
}

// A device added through the control interface is unknown (401) until added, then gets camid 2
// after FIRST's 1.
TEST(DevcloudTokenService, DevicesAddedAtRunTimeGetNextCamid) {
  devcloud dc(with_devices({"FIRST:one"}));
  ASSERT_TRUE(dc.ready());
  EXPECT_EQ(curl(dc, token_path("LATE"), {"-H", auth("TWO")}).status, 401);
  dc.add_device("late", "two");
  const std::string token = fetch_token(dc, "LATE", "TWO");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(json(base64_decode(token)).num("camid"), 2);
}

// The endpoint answers 200 only for tokens this devcloud minted, by the token service or the
// control interface, with path /tunnel/<camid>; forged is a plausible value this devcloud never
// issued.
TEST(DevcloudProxyApi, AcceptsOnlyMintedTokens) {
  devcloud dc(with_devices({"DEV1:pw", "DEV2:pw"}));
  ASSERT_TRUE(dc.ready());
  const std::string service_token = fetch_token(dc, "DEV2", "PW");
  ASSERT_FALSE(service_token.empty());
  // Minting for a configured serial gives that device's camid, 1 for DEV1.
  const std::string control_token = dc.mint_token("DEV1");
  const std::string forged = "eyJjYW1pZCI6OSwiY21uZ3JpZCI6MSwiY29ybGFuIjoibG9jYWxob3N0In0=";  // never minted
  struct proxy_case {
    const char* name;
    std::vector<std::string> headers;
    int status;
    std::string path;
  };
  const proxy_case cases[] = {
      {"token service token", {"-H", auth(service_token)}, 200, "/tunnel/2"},
      {"control-minted token", {"-H", auth(control_token)}, 200, "/tunnel/1"},
      {"forged token", {"-H", auth(forged)}, 403, ""},
      {"bogus token", {"-H", auth("bogus")}, 403, ""},
      {"no authorization", {}, 403, ""},
  };
  for (const proxy_case& c : cases) {
    curl_result r = curl(dc, "/api/ws-endpoint", c.headers);
    ASSERT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status != 200) continue;
    json answer(r.body);
    EXPECT_EQ(answer.str("domain"), "localhost") << c.name;
    EXPECT_EQ(answer.str("path"), c.path) << c.name;
    EXPECT_EQ(answer.str("proxy_id"), "devcloud-1") << c.name;
  }
}

// Minting without a serial takes the next free camid: 2 and then 3 after the one configured
// device.
TEST(DevcloudProxyApi, MintWithoutSerialGivesFreshCamid) {
  devcloud dc(with_devices({"ONLY:pw"}));
  ASSERT_TRUE(dc.ready());
  const std::string a = dc.mint_token(), b = dc.mint_token();
  EXPECT_NE(a, b);
  EXPECT_EQ(json(base64_decode(a)).num("camid"), 2);
  EXPECT_EQ(json(curl(dc, "/api/ws-endpoint", {"-H", auth(b)}).body).str("path"), "/tunnel/3");
}

// Each request, fetch_token's included, is recorded in order with its service label, the raw
// header values and the answered status; host includes the port.
TEST(DevcloudRecording, RecordsPathHeadersAndStatusInOrder) {
  devcloud dc(with_devices({"REC-1:pw"}));
  ASSERT_TRUE(dc.ready());
  const std::string token = fetch_token(dc, "REC-1", "PW");
  curl(dc, "/api/ws-endpoint",
       {"-H", auth(token), "-H", "Cookie: QOR_PROXY_STICKY=devcloud-1", "-H", "Origin: https://origin.test"});
  curl(dc, "/other?x=1");
  const std::vector<recorded_request> all = dc.requests();
  // The token fetch, the endpoint call and the unknown path, in that order.
  ASSERT_EQ(all.size(), 3u);
  const std::string host = "localhost:" + std::to_string(dc.port());
  struct expected {
    std::string service, path, authorization, cookie, origin;
    int status;
  };
  const expected want[] = {
      {"token", "/v1/token?serial_id=REC-1", "PW", "", "", 200},
      {"proxy_api", "/api/ws-endpoint", token, "QOR_PROXY_STICKY=devcloud-1", "https://origin.test", 200},
      {"unknown", "/other?x=1", "", "", "", 404},
  };
  for (size_t i = 0; i < all.size(); i++) {
    EXPECT_EQ(all[i].service, want[i].service) << i;
    EXPECT_EQ(all[i].method, "GET") << i;
    EXPECT_EQ(all[i].path, want[i].path) << i;
    EXPECT_EQ(all[i].authorization, want[i].authorization) << i;
    EXPECT_EQ(all[i].cookie, want[i].cookie) << i;
    EXPECT_EQ(all[i].origin, want[i].origin) << i;
    EXPECT_EQ(all[i].host, host) << i;
    EXPECT_EQ(all[i].status, want[i].status) << i;
  }
  // Filtering by service name keeps only that service's records.
  const std::vector<recorded_request> proxy = dc.requests("proxy_api");
  ASSERT_EQ(proxy.size(), 1u);
  EXPECT_EQ(proxy[0].cookie, "QOR_PROXY_STICKY=devcloud-1");
  EXPECT_EQ(dc.requests("token").size(), 1u);
}

// The log names the serial a token was minted for but holds neither the password nor the token;
// waiting for the endpoint's log line ensures that line is written before the search.
TEST(DevcloudRecording, NeverLogsSecrets) {
  devcloud dc(with_devices({"LOGGED:hush-password"}));
  ASSERT_TRUE(dc.ready());
  const std::string token = fetch_token(dc, "LOGGED", "HUSH-PASSWORD");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(curl(dc, "/api/ws-endpoint", {"-H", auth(token)}).status, 200);
  ASSERT_TRUE(dc.proc().wait_for_stderr("proxy_api GET /api/ws-endpoint -> 200", 5s)) << describe(dc.proc());
  const std::string log = dc.proc().out() + dc.proc().err();
  EXPECT_NE(log.find("token minted for serial LOGGED"), std::string::npos) << log;
  EXPECT_EQ(log.find("HUSH-PASSWORD"), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos) << log;
}

// A script replaces a service's next count answers (one by default) and then normal answers
// resume; the record keeps scripted statuses: 503, 503, the real token's 200, 418, 200.
TEST(DevcloudScript, OverridesNextAnswersThenFallsBack) {
  devcloud dc(with_devices({"S1:pw"}));
  ASSERT_TRUE(dc.ready());
  dc.script("token", 503, "busy", 2);
  dc.script("proxy_api", 418, R"({"teapot":true})");
  for (int i = 0; i < 2; i++) {
    curl_result r = curl(dc, token_path("S1"), {"-H", auth("PW")});
    EXPECT_EQ(r.status, 503) << i;
    EXPECT_EQ(r.body, "busy") << i;
  }
  const std::string token = fetch_token(dc, "S1", "PW");
  EXPECT_FALSE(token.empty());
  curl_result proxy = curl(dc, "/api/ws-endpoint", {"-H", auth(token)});
  EXPECT_EQ(proxy.status, 418);
  EXPECT_EQ(proxy.body, R"({"teapot":true})");
  EXPECT_EQ(curl(dc, "/api/ws-endpoint", {"-H", auth(token)}).status, 200);
  std::vector<int> statuses;
  for (const recorded_request& r : dc.requests()) statuses.push_back(r.status);
  EXPECT_EQ(statuses, (std::vector<int>{503, 503, 200, 418, 200}));
}

// A script with close set drops the connection unanswered: curl exits 52, http_code is 000, and
// the record's status is 0; the next request is judged normally and the bogus token gets 403.
TEST(DevcloudScript, CloseDropsConnectionWithoutAnswer) {
  devcloud dc(with_devices({"S1:pw"}));
  ASSERT_TRUE(dc.ready());
  dc.script("proxy_api", 200, "", 1, true);
  curl_result r = curl(dc, "/api/ws-endpoint", {"-H", auth("whatever")});
  EXPECT_EQ(r.exit, 52) << "curl exit code for an empty reply";
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(dc.requests().size(), 1u);
  EXPECT_EQ(dc.requests()[0].status, 0);
  EXPECT_EQ(curl(dc, "/api/ws-endpoint", {"-H", auth("whatever")}).status, 403);
}

// reset empties the record and drops pending scripts: the two remaining token 500s and the tunnel
// 403 no longer apply.
TEST(DevcloudScript, ResetClearsRequestsAndQueues) {
  devcloud dc(with_devices({"S1:pw"}));
  ASSERT_TRUE(dc.ready());
  dc.script("token", 500, "", 3);
  dc.script("tunnel", 403);
  EXPECT_EQ(curl(dc, token_path("S1"), {"-H", auth("PW")}).status, 500);
  dc.reset();
  EXPECT_TRUE(dc.requests().empty());
  EXPECT_EQ(curl(dc, token_path("S1"), {"-H", auth("PW")}).status, 200);
  EXPECT_EQ(dc.requests().size(), 1u);
}

// The control interface rejects an unknown service, non-JSON, a zero count, a device without
// serial (400), a 70 KiB body (413), a wrong method (405) and an unknown path (404); a valid
// script gets 200.
TEST(DevcloudControl, RejectsBadRequests) {
  devcloud dc;
  ASSERT_TRUE(dc.ready());
  struct control_case {
    const char* method;
    const char* path;
    std::string body;
    int status;
  };
  const control_case cases[] = {
      {"POST", "/script", R"({"service":"bogus","status":500})", 400},
      {"POST", "/script", "not json", 400},
      {"POST", "/script", R"({"service":"token","status":500,"count":0})", 400},
      {"POST", "/devices", R"({"password":"x"})", 400},
      {"POST", "/devices", std::string(70 * 1024, 'x'), 413},
      {"GET", "/script", "", 405},
      {"GET", "/nothing", "", 404},
      {"POST", "/script", R"({"service":"tunnel","status":403})", 200},
  };
  for (const control_case& c : cases)
    EXPECT_EQ(testsupport::http_request(dc.control_port(), c.method, c.path, c.body).status, c.status)
        << c.method << " " << c.path << " " << c.body.substr(0, 60);
  // Bad requests leave the control interface serving.
  EXPECT_EQ(testsupport::http_request(dc.control_port(), "GET", "/health").status, 200) << "still serving";
}

// Both "--opt value" and "--opt=value" forms are accepted; the default token path then answers
// 404.
TEST(DevcloudOptions, CustomServicePaths) {
  devcloud_options o = with_devices({"P1:pw"});
  o.http = true;
  o.extra_args = {"--token-path", "/custom/token", "--proxy-api-path=/custom/endpoint"};
  devcloud dc(o);
  ASSERT_TRUE(dc.ready());
  EXPECT_EQ(curl(dc, token_path("P1"), {"-H", auth("PW")}).status, 404);
  curl_result r = curl(dc, "/custom/token?serial_id=P1", {"-H", auth("PW")});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(curl(dc, "/custom/endpoint", {"-H", auth(json(r.body).str("access_token"))}).status, 200);
}

// The service over TLS on ::1, reached by its bracketed literal, must verify and serve a token.
TEST(DevcloudOptions, ListensOnIpv6Loopback) {
  devcloud_options o = with_devices({"V6:pw"});
  o.extra_args = {"--listen", "::1"};
  devcloud dc(o);
  ASSERT_TRUE(dc.ready());
  curl_result r = curl(dc, token_path("V6"), {"-H", auth("PW")}, "https://[::1]:" + std::to_string(dc.port()));
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.status, 200);
}

// For SIGINT and SIGTERM alike the process exits 0 and removes the state directory it generated.
TEST(DevcloudProcess, ExitsCleanlyOnSignals) {
  for (int sig : {SIGINT, SIGTERM}) {
    devcloud dc;
    ASSERT_TRUE(dc.ready());
    const std::string dir = dc.ca_file().substr(0, dc.ca_file().rfind('/'));
    dc.proc().send_signal(sig);
    EXPECT_EQ(dc.proc().wait_exit(5s), 0) << describe(dc.proc());
    struct stat st {};
    EXPECT_NE(stat(dir.c_str(), &st), 0) << "generated state dir is removed on exit";
  }
}

// --help exits 0 and names every option; each bad command line (unknown option, missing value,
// port out of range, device without password, certificate without key) exits 2 with the usage on
// stderr and nothing on stdout.
TEST(DevcloudProcess, HelpAndUnknownOptions) {
  auto help = child_process::start({CORLAN_DEVCLOUD_BIN, "--help"});
  ASSERT_TRUE(help);
  EXPECT_EQ(help->wait_exit(5s), 0);
  for (const char* option : {"--listen", "--port", "--control-port", "--http", "--host", "--state-dir", "--cert",
                             "--key", "--ca", "--token-path", "--proxy-api-path", "--device", "--public-listen",
                             "--public-port-base", "--ready-file", "--help"})
    EXPECT_NE(help->out().find(option), std::string::npos) << option;
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{{"--bogus"},
                                                                                   {"--port"},
                                                                                   {"--port", "70000"},
                                                                                   {"--device", "nopassword"},
                                                                                   {"--cert", "only.pem"}}) {
    std::vector<std::string> argv = {CORLAN_DEVCLOUD_BIN};
    argv.insert(argv.end(), bad.begin(), bad.end());
    auto p = child_process::start(argv);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->wait_exit(5s), 2) << bad[0];
    EXPECT_NE(p->err().find("usage: corlan-devcloud"), std::string::npos) << bad[0];
    EXPECT_EQ(p->out(), "") << bad[0];
  }
}

}  // namespace
