// In-memory state of corlan-devcloud: registered devices, minted tokens,
// scripted answers and the log of recorded requests. Pure data and free
// functions with no libwebsockets dependency, shared by every role.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace devcloud {

struct device {
  std::string serial;    // upper-cased
  std::string password;  // upper-cased
  long camid = 0;
};

struct scripted_answer {
  int status = 200;
  std::string body;
  bool close = false;  // drop the connection without answering
};

struct recorded_request {
  std::string service, method, path, authorization, cookie, host, origin;
  int status = 0;  // 0 when the connection was closed without an answer
};

struct registry {
  std::string host = "localhost";  // "corlan" member of minted tokens, "domain" of endpoints
  std::string proxy_id = "devcloud-1";
  long next_camid = 1;
  std::vector<device> devices;
  std::map<std::string, long> minted;                          // token text -> camid
  std::map<std::string, std::deque<scripted_answer>> scripts;  // service -> queue
  std::vector<recorded_request> requests;
};

// Upper-cases ASCII letters.
std::string upper(std::string s);
// Standard base64 with padding.
std::string base64_encode(const std::string& raw);
// Adds or replaces a device; returns its camid (kept when re-registered).
long add_device(registry& reg, const std::string& serial, const std::string& password);
// Finds a device by its exact (already upper-case) serial.
const device* find_device(const registry& reg, const std::string& serial);
// Mints the token for a camid and remembers it as valid for the proxy API.
std::string mint_token(registry& reg, long camid);
// Mints a token for a serial: the device's camid when registered, else a fresh one.
std::string mint_for_serial(registry& reg, const std::string& serial);
// Takes the next scripted answer for a service, if any.
std::optional<scripted_answer> pop_script(registry& reg, const std::string& service);
// True for the services that accept scripted answers.
bool is_scriptable_service(const std::string& service);

}  // namespace devcloud
