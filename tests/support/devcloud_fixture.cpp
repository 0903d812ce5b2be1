// Test support: a real corlan-devcloud per test, driven through its control
// interface with cJSON.
#include "devcloud_fixture.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Builds the command line: binary, host and ready file, then --http if asked, one "--device X"
// pair per device in order, and the extra arguments last.
std::vector<std::string> devcloud_argv(const devcloud_options& o, const std::string& ready_file) {
  std::vector<std::string> argv = {CORLAN_DEVCLOUD_BIN, "--host", o.host, "--ready-file", ready_file};
  if (o.http) argv.push_back("--http");
  for (const std::string& d : o.devices) argv.insert(argv.end(), {"--device", d});
  argv.insert(argv.end(), o.extra_args.begin(), o.extra_args.end());
  return argv;
}

// Yields an empty string when the member is missing or not a string, e.g. a null ca_file under
// --http.
std::string string_member(const cJSON* o, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(o, name);
  return cJSON_IsString(item) ? item->valuestring : "";
}

// Takes ownership: the document is printed compactly and then deleted, so callers pass a freshly
// built object and never touch it again; a failed print gives an empty string.
std::string to_text(cJSON* doc) {
  char* text = cJSON_PrintUnformatted(doc);
  std::string out = text ? text : "";
  cJSON_free(text);
  cJSON_Delete(doc);
  return out;
}

// The fallback lets callers tell an absent member from 0, e.g. -1 for a missing probe id or
// client_id.
int int_member(const cJSON* o, const char* name, int fallback = 0) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(o, name);
  return cJSON_IsNumber(item) ? item->valueint : fallback;
}

// Read as a double so values past int range, such as camid or byte counts, survive until the
// caller casts them.
double number_member(const cJSON* o, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(o, name);
  return cJSON_IsNumber(item) ? item->valuedouble : 0;
}

// Only a JSON true counts; missing, false or any other type reads as false.
bool bool_member(const cJSON* o, const char* name) { return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(o, name)); }

// Two lowercase digits per byte, high nibble first: byte 0x3A gives "3a". The cast to unsigned
// char keeps high bytes from indexing with a negative value.
std::string hex_of(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// hello is kept as compact JSON text only when it is an object and stays empty otherwise, which
// wait_for_tunnel reads as not yet greeted; a missing forwards list leaves forwards empty.
tunnel_info to_tunnel(const cJSON* o) {
  tunnel_info t;
  t.id = int_member(o, "id");
  t.camid = static_cast<long>(number_member(o, "camid"));
  t.connected = bool_member(o, "connected");
  const cJSON* hello = cJSON_GetObjectItemCaseSensitive(o, "hello");
  if (cJSON_IsObject(hello)) {
    char* text = cJSON_PrintUnformatted(hello);
    t.hello = text ? text : "";
    cJSON_free(text);
  }
  const cJSON* f = nullptr;
  cJSON_ArrayForEach(f, cJSON_GetObjectItemCaseSensitive(o, "forwards")) {
    t.forwards.push_back(
        tunnel_forward{int_member(f, "index"), string_member(f, "name"), int_member(f, "public_port")});
  }
  t.clients = int_member(o, "clients");
  t.sessions = int_member(o, "sessions");
  return t;
}

// A missing or non-numeric status becomes -1, so it cannot pass for a real status.
recorded_request to_request(const cJSON* o) {
  recorded_request r;
  r.service = string_member(o, "service");
  r.method = string_member(o, "method");
  r.path = string_member(o, "path");
  r.authorization = string_member(o, "authorization");
  r.cookie = string_member(o, "cookie");
  r.host = string_member(o, "host");
  r.origin = string_member(o, "origin");
  const cJSON* status = cJSON_GetObjectItemCaseSensitive(o, "status");
  r.status = cJSON_IsNumber(status) ? status->valueint : -1;
  return r;
}

}  // namespace

// The server is started only if the ready directory exists; then the wait lasts up to 30 s and
// also ends early if the process exits, and readiness further needs the file to parse with usable
// ports and URL.
devcloud::devcloud(const devcloud_options& options) : host_(options.host), ready_file_(ready_dir_.file("ready.json")) {
  if (ready_dir_.ok()) proc_ = child_process::start(devcloud_argv(options, ready_file_));
  if (!proc_) {
    ADD_FAILURE() << "cannot start " << CORLAN_DEVCLOUD_BIN;
    return;
  }
  // The file appears whole (it is renamed into place) or not at all.
  const bool seen = proc_->wait_until([&] { return access(ready_file_.c_str(), F_OK) == 0 || !proc_->running(); }, 30s);
  ready_ = seen && parse_ready_file();
  if (!ready_) ADD_FAILURE() << "corlan-devcloud did not become ready\n" << describe(*proc_);
}

// Nothing happens if the server never started or already exited; otherwise SIGTERM, up to 5 s to
// exit, SIGKILL if it did not, and the test fails unless the exit status was 0.
devcloud::~devcloud() {
  if (!proc_ || !proc_->running()) return;
  proc_->send_signal(SIGTERM);
  std::optional<int> status = proc_->wait_exit(5s);
  if (!status) proc_->send_signal(SIGKILL);
  if (status != 0) ADD_FAILURE() << "corlan-devcloud did not exit cleanly on SIGTERM\n" << describe(*proc_);
}

// Kills with SIGKILL, skipping the SIGTERM path, and waits up to 5 s for the process to exit.
void devcloud::crash() {
  if (!proc_) return;
  proc_->send_signal(SIGKILL);
  proc_->wait_exit(5s);
}

// A file that is not valid JSON yields a null document, so every member falls back to 0 or empty
// and the check fails; ca_file may stay empty.
bool devcloud::parse_ready_file() {
  json_ptr doc(cJSON_Parse(read_file(ready_file_).c_str()), cJSON_Delete);
  service_url_ = string_member(doc.get(), "service_url");
  port_ = int_member(doc.get(), "port");
  control_port_ = int_member(doc.get(), "control_port");
  ca_file_ = string_member(doc.get(), "ca_file");  // null with --http
  return port_ > 0 && control_port_ > 0 && !service_url_.empty();
}

bool devcloud::ready() const { return ready_; }
const std::string& devcloud::ready_file() const { return ready_file_; }
int devcloud::port() const { return port_; }
int devcloud::control_port() const { return control_port_; }
const std::string& devcloud::ca_file() const { return ca_file_; }
const std::string& devcloud::host() const { return host_; }
std::string devcloud::service_url() const { return service_url_; }
child_process& devcloud::proc() { return *proc_; }

// Any status but 200 records a non-fatal failure, yet the answer is still returned; send_raw,
// send_burst and start_probe call http_request directly so a refusal becomes their return value
// instead.
http_answer devcloud::control(const std::string& method, const std::string& path, const std::string& body) {
  http_answer a = http_request(control_port_, method, path, body);
  if (a.status != 200) ADD_FAILURE() << method << " " << path << " -> " << a.status << " " << a.body;
  return a;
}

// Posts one scripted answer for a service: its status, body, count and close flag.
void devcloud::script(const std::string& service, int status, const std::string& body, int count, bool close) {
  cJSON* doc = cJSON_CreateObject();
  cJSON_AddStringToObject(doc, "service", service.c_str());
  cJSON_AddNumberToObject(doc, "status", status);
  cJSON_AddStringToObject(doc, "body", body.c_str());
  cJSON_AddNumberToObject(doc, "count", count);
  cJSON_AddBoolToObject(doc, "close", close);
  control("POST", "/script", to_text(doc));
}

// An empty service asks for every recorded request, otherwise the list is filtered by service; an
// answer that is not a JSON array fails the test and yields an empty list.
std::vector<recorded_request> devcloud::requests(const std::string& service) {
  http_answer a = control("GET", service.empty() ? "/requests" : "/requests?service=" + service);
  json_ptr list(cJSON_Parse(a.body.c_str()), cJSON_Delete);
  std::vector<recorded_request> out;
  if (!cJSON_IsArray(list.get())) {
    ADD_FAILURE() << "GET /requests: not a JSON array: " << a.body;
    return out;
  }
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, list.get()) out.push_back(to_request(item));
  return out;
}

// The serial is sent only when not empty; an answer without access_token fails the test and
// returns an empty string.
std::string devcloud::mint_token(const std::string& serial) {
  cJSON* doc = cJSON_CreateObject();
  if (!serial.empty()) cJSON_AddStringToObject(doc, "serial", serial.c_str());
  json_ptr answer(cJSON_Parse(control("POST", "/mint", to_text(doc)).body.c_str()), cJSON_Delete);
  const std::string token = string_member(answer.get(), "access_token");
  if (token.empty()) ADD_FAILURE() << "POST /mint gave no access_token";
  return token;
}

void devcloud::add_device(const std::string& serial, const std::string& password) {
  cJSON* doc = cJSON_CreateObject();
  cJSON_AddStringToObject(doc, "serial", serial.c_str());
  cJSON_AddStringToObject(doc, "password", password.c_str());
  control("POST", "/devices", to_text(doc));
}

void devcloud::reset() { control("POST", "/reset"); }

// A missing tunnels list gives an empty vector.
std::vector<tunnel_info> devcloud::tunnels() {
  json_ptr doc(cJSON_Parse(control("GET", "/tunnels").body.c_str()), cJSON_Delete);
  std::vector<tunnel_info> out;
  const cJSON* item = nullptr;
  cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(doc.get(), "tunnels")) out.push_back(to_tunnel(item));
  return out;
}

// Polls every 20 ms for a tunnel that is connected, has its hello and has at least min_sessions;
// the list is checked before the deadline, so even a zero timeout looks once.
bool devcloud::wait_for_tunnel(std::chrono::milliseconds timeout, int min_sessions) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const tunnel_info& t : tunnels())
      if (t.connected && !t.hello.empty() && t.sessions >= min_sessions) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Picks the connected tunnel with the highest id and returns the public port of its forward with
// that name, or 0 when no tunnel is connected or no forward matches.
int devcloud::public_port(const std::string& forward_name) {
  const tunnel_info* current = nullptr;
  const std::vector<tunnel_info> all = tunnels();
  for (const tunnel_info& t : all)
    if (t.connected && (!current || t.id > current->id)) current = &t;
  if (!current) return 0;
  for (const tunnel_forward& f : current->forwards)
    if (f.name == forward_name) return f.public_port;
  return 0;
}

// Bytes travel as hex; fragments is sent only when not empty, and the result is just whether the
// server answered 200.
bool devcloud::send_raw(const std::string& bytes, const std::vector<size_t>& fragments, bool text) {
  cJSON* doc = cJSON_CreateObject();
  cJSON_AddStringToObject(doc, "hex", hex_of(bytes).c_str());
  if (!fragments.empty()) {
    cJSON* list = cJSON_AddArrayToObject(doc, "fragments");
    for (size_t f : fragments) cJSON_AddItemToArray(list, cJSON_CreateNumber(static_cast<double>(f)));
  }
  cJSON_AddBoolToObject(doc, "text", text);
  return http_request(control_port_, "POST", "/tunnel/send", to_text(doc)).status == 200;
}

// Same endpoint as send_raw, but with a messages list of hex strings, one per message, in order.
bool devcloud::send_burst(const std::vector<std::string>& messages) {
  cJSON* doc = cJSON_CreateObject();
  cJSON* list = cJSON_AddArrayToObject(doc, "messages");
  for (const std::string& m : messages) {
    cJSON* item = cJSON_CreateObject();
    cJSON_AddStringToObject(item, "hex", hex_of(m).c_str());
    cJSON_AddItemToArray(list, item);
  }
  return http_request(control_port_, "POST", "/tunnel/send", to_text(doc)).status == 200;
}

// Returns the server's probe id, or -1 when the status is not 200 or the answer lacks it.
int devcloud::start_probe(const std::string& kind, uint64_t size, int fragments) {
  cJSON* doc = cJSON_CreateObject();
  cJSON_AddStringToObject(doc, "kind", kind.c_str());
  cJSON_AddNumberToObject(doc, "size", static_cast<double>(size));
  cJSON_AddNumberToObject(doc, "fragments", fragments);
  http_answer a = http_request(control_port_, "POST", "/tunnel/probe", to_text(doc));
  if (a.status != 200) return -1;
  json_ptr answer(cJSON_Parse(a.body.c_str()), cJSON_Delete);
  return int_member(answer.get(), "probe", -1);
}

// Polls every 20 ms for the entry with this probe id that is answered; reply_type keeps only its
// first character, 0 when empty, and a timeout returns a value-initialised probe_result.
probe_result devcloud::wait_for_probe(int probe, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    json_ptr doc(cJSON_Parse(control("GET", "/tunnel/probes").body.c_str()), cJSON_Delete);
    const cJSON* p = nullptr;
    cJSON_ArrayForEach(p, cJSON_GetObjectItemCaseSensitive(doc.get(), "probes")) {
      if (int_member(p, "probe") != probe || !bool_member(p, "answered")) continue;
      probe_result r;
      r.answered = true;
      const std::string type = string_member(p, "reply_type");
      r.reply_type = type.empty() ? 0 : type[0];
      r.reply_length = static_cast<size_t>(number_member(p, "reply_length"));
      r.id_matches = bool_member(p, "id_matches");
      r.timestamp = number_member(p, "timestamp");
      r.rate_mbps = number_member(p, "rate_mbps");
      return r;
    }
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(20ms);
  }
}

void devcloud::drop_tunnel() { control("POST", "/tunnel/drop"); }

// control already records a failure for a status other than 200; the bool lets the caller check it
// too.
bool devcloud::set_tunnel_reading(bool enabled) {
  return control("POST", "/tunnel/reading", enabled ? "{\"enabled\":true}" : "{\"enabled\":false}").status == 200;
}

// Byte counts arrive as JSON numbers and are cast to uint64_t.
std::vector<public_client> devcloud::public_clients() {
  json_ptr doc(cJSON_Parse(control("GET", "/tunnel/clients").body.c_str()), cJSON_Delete);
  std::vector<public_client> out;
  const cJSON* c = nullptr;
  cJSON_ArrayForEach(c, cJSON_GetObjectItemCaseSensitive(doc.get(), "clients")) {
    public_client p;
    p.client_id = int_member(c, "client_id");
    p.forward = int_member(c, "forward");
    p.realtime = bool_member(c, "realtime");
    p.from_agent = static_cast<uint64_t>(number_member(c, "from_agent"));
    p.data_seen = bool_member(c, "data_seen");
    p.data_before_first = static_cast<uint64_t>(number_member(c, "data_before_first"));
    out.push_back(p);
  }
  return out;
}

// The type "text" becomes 't', any other type its first character and an empty one '\0'; a type
// argument of 0 keeps every message, and a missing client_id reads as -1.
std::vector<agent_message> devcloud::agent_messages(char type) {
  json_ptr doc(cJSON_Parse(control("GET", "/tunnel/messages").body.c_str()), cJSON_Delete);
  std::vector<agent_message> out;
  const cJSON* m = nullptr;
  cJSON_ArrayForEach(m, cJSON_GetObjectItemCaseSensitive(doc.get(), "messages")) {
    const std::string t = string_member(m, "type");
    agent_message a;
    a.type = t == "text" ? 't' : t.empty() ? '\0' : t[0];
    a.length = static_cast<size_t>(number_member(m, "length"));
    a.client_id = int_member(m, "client_id", -1);
    a.hex = string_member(m, "hex");
    if (!type || a.type == type) out.push_back(a);
  }
  return out;
}

}  // namespace testsupport
