// Test support: a real corlan-devcloud per test, driven through its control
// interface with cJSON.
#include "devcloud_fixture.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

const std::string ready_prefix = "corlan-devcloud ready: ";

std::vector<std::string> devcloud_argv(const devcloud_options& o) {
  std::vector<std::string> argv = {CORLAN_DEVCLOUD_BIN, "--host", o.host};
  if (o.http) argv.push_back("--http");
  for (const std::string& d : o.devices) argv.insert(argv.end(), {"--device", d});
  argv.insert(argv.end(), o.extra_args.begin(), o.extra_args.end());
  return argv;
}

// The value after "key=" up to the next space or end of line.
std::string field(const std::string& line, const std::string& key) {
  const size_t pos = line.find(" " + key + "=");
  if (pos == std::string::npos) return "";
  const size_t start = pos + key.size() + 2;
  return line.substr(start, line.find_first_of(" \n", start) - start);
}

int port_of(const std::string& url) {
  const size_t colon = url.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
}

std::string string_member(const cJSON* o, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(o, name);
  return cJSON_IsString(item) ? item->valuestring : "";
}

std::string to_text(cJSON* doc) {
  char* text = cJSON_PrintUnformatted(doc);
  std::string out = text ? text : "";
  cJSON_free(text);
  cJSON_Delete(doc);
  return out;
}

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

devcloud::devcloud(const devcloud_options& options) : host_(options.host) {
  proc_ = child_process::start(devcloud_argv(options));
  if (!proc_) {
    ADD_FAILURE() << "cannot start " << CORLAN_DEVCLOUD_BIN;
    return;
  }
  const bool seen = proc_->wait_until(
      [&] {
        const std::string out = proc_->out();
        const size_t at = out.find(ready_prefix);
        return at != std::string::npos && out.find('\n', at) != std::string::npos;
      },
      10s);
  ready_ = seen && parse_ready_line();
  if (!ready_) ADD_FAILURE() << "corlan-devcloud did not become ready\n" << describe(*proc_);
}

devcloud::~devcloud() {
  if (!proc_ || !proc_->running()) return;
  proc_->send_signal(SIGTERM);
  std::optional<int> status = proc_->wait_exit(5s);
  if (!status) proc_->send_signal(SIGKILL);
  if (status != 0) ADD_FAILURE() << "corlan-devcloud did not exit cleanly on SIGTERM\n" << describe(*proc_);
}

bool devcloud::parse_ready_line() {
  const std::string out = proc_->out();
  const std::string line = out.substr(out.find(ready_prefix) + ready_prefix.size() - 1);
  service_url_ = field(line, "service");
  port_ = port_of(service_url_);
  control_port_ = port_of(field(line, "control"));
  ca_file_ = field(line, "ca");
  if (ca_file_ == "none") ca_file_.clear();
  return port_ > 0 && control_port_ > 0;
}

bool devcloud::ready() const { return ready_; }
int devcloud::port() const { return port_; }
int devcloud::control_port() const { return control_port_; }
const std::string& devcloud::ca_file() const { return ca_file_; }
const std::string& devcloud::host() const { return host_; }
std::string devcloud::service_url() const { return service_url_; }
child_process& devcloud::proc() { return *proc_; }

http_answer devcloud::control(const std::string& method, const std::string& path, const std::string& body) {
  http_answer a = http_request(control_port_, method, path, body);
  if (a.status != 200) ADD_FAILURE() << method << " " << path << " -> " << a.status << " " << a.body;
  return a;
}

void devcloud::script(const std::string& service, int status, const std::string& body, int count, bool close) {
  cJSON* doc = cJSON_CreateObject();
  cJSON_AddStringToObject(doc, "service", service.c_str());
  cJSON_AddNumberToObject(doc, "status", status);
  cJSON_AddStringToObject(doc, "body", body.c_str());
  cJSON_AddNumberToObject(doc, "count", count);
  cJSON_AddBoolToObject(doc, "close", close);
  control("POST", "/script", to_text(doc));
}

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

}  // namespace testsupport
