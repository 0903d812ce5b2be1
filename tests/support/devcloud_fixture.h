// Test support: runs a real corlan-devcloud for a test, parses its ready line
// and wraps the control interface (scripted answers, recorded requests,
// devices, minted tokens) in plain calls.
#pragma once

#include "process.h"

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct devcloud_options {
  bool http = false;
  std::string host = "localhost";
  std::vector<std::string> devices;  // "SERIAL:PASSWORD"
  std::vector<std::string> extra_args;
};

struct recorded_request {
  std::string service, method, path, authorization, cookie, host, origin;
  int status = 0;  // 0 when the devcloud closed the connection without answering
};

class devcloud {
 public:
  // Starts CORLAN_DEVCLOUD_BIN and waits (10 s max) for its ready line; ADD_FAILURE with describe() on failure.
  explicit devcloud(const devcloud_options& options = {});
  ~devcloud();  // SIGTERM, wait, SIGKILL if needed; a non-zero exit is a test failure
  devcloud(const devcloud&) = delete;
  devcloud& operator=(const devcloud&) = delete;

  bool ready() const;  // the ready line was seen and parsed
  int port() const;
  int control_port() const;
  const std::string& ca_file() const;  // "" in --http mode
  const std::string& host() const;
  std::string service_url() const;  // "<scheme>://<host>:<port>" as printed in the ready line

  void script(const std::string& service, int status, const std::string& body = "", int count = 1, bool close = false);
  std::vector<recorded_request> requests(const std::string& service = "");
  std::string mint_token(const std::string& serial = "");
  void add_device(const std::string& serial, const std::string& password);
  void reset();
  child_process& proc();

 private:
  bool parse_ready_line();
  http_answer control(const std::string& method, const std::string& path, const std::string& body = "");

  std::unique_ptr<child_process> proc_;
  std::string host_, ca_file_, service_url_;
  int port_ = 0, control_port_ = 0;
  bool ready_ = false;
};

}  // namespace testsupport
