// Command-line parsing of corlan-devcloud: "--name VALUE" or "--name=VALUE"
// options, repeatable --device, and the usage text.
#include "options.h"

#include <arpa/inet.h>

#include <cstdlib>

namespace devcloud {
namespace {

// The value 0 is accepted here and stands for "the system picks"; see --public-port-base for the
// stricter form.
bool parse_port(const std::string& text, int& port) {
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  // strtol on an empty string leaves end at the terminator, so emptiness needs its own test; a
  // trailing character ("80x") leaves end pointing at it and fails.
  if (text.empty() || *end != '\0' || v < 0 || v > 65535) return false;
  port = static_cast<int>(v);
  return true;
}

// The serial may contain ':' itself, so the password starts after the last ':'.
bool parse_device(const std::string& text, config& cfg) {
  const size_t colon = text.rfind(':');
  // A colon at index 0 would give an empty serial and is refused; a trailing colon is allowed and
  // gives an empty password, so "AB:CD:PW" yields serial "AB:CD" and password "PW", and "AB:"
  // yields password "".
  if (colon == std::string::npos || colon == 0) return false;
  cfg.devices.emplace_back(text.substr(0, colon), text.substr(colon + 1));
  return true;
}

bool starts_with_slash(const std::string& s) { return !s.empty() && s[0] == '/'; }

bool is_ip_literal(const std::string& s) {
  // The buffer is sized for an IPv6 address, which also holds the smaller IPv4 one.
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Applies one option that takes a value; false when the value is invalid.
bool apply_value(const std::string& name, const std::string& value, config& cfg, std::string& error) {
  // Every name listed in takes_value has a branch here, so ok stays true only for options whose
  // value needs no test.
  bool ok = true;
  if (name == "--listen") cfg.listen = value;
  else if (name == "--port") ok = parse_port(value, cfg.port);
  else if (name == "--control-port") ok = parse_port(value, cfg.control_port);
  else if (name == "--host") cfg.host = value;
  else if (name == "--state-dir") cfg.state_dir = value;
  else if (name == "--cert") cfg.cert = value;
  else if (name == "--key") cfg.key = value;
  else if (name == "--ca") cfg.ca = value;
  else if (name == "--token-path") ok = starts_with_slash(cfg.token_path = value);
  else if (name == "--proxy-api-path") ok = starts_with_slash(cfg.proxy_api_path = value);
  else if (name == "--device") ok = parse_device(value, cfg);
  else if (name == "--public-listen") cfg.public_listen = value;
  else if (name == "--ready-file") ok = !(cfg.ready_file = value).empty();
  else if (name == "--public-port-base") ok = parse_port(value, cfg.public_port_base) && cfg.public_port_base > 0;
  if (!ok) error = "invalid value for " + name + ": " + value;
  return ok;
}

bool takes_value(const std::string& name) {
  // Must list exactly the names apply_value handles; a name missing here is reported as an unknown
  // option even if apply_value knows it.
  static const char* const names[] = {"--listen",           "--port",           "--control-port", "--host",
                                      "--state-dir",        "--cert",           "--key",          "--ca",
                                      "--token-path",       "--proxy-api-path", "--device",       "--public-listen",
                                      "--public-port-base", "--ready-file"};
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

parse_result check(const config& cfg, std::string& error) {
  // The comma operator stores the message and then returns bad; cert and key must be both given or
  // both absent, while --ca is not tested here.
  if (cfg.cert.empty() != cfg.key.empty()) return error = "--cert and --key go together", parse_result::bad;
  if (cfg.host.empty()) return error = "--host must not be empty", parse_result::bad;
  // Only a numeric address passes, so a name such as "localhost" is refused; this runs on the
  // default too, not only on a value given with --public-listen.
  if (!is_ip_literal(cfg.public_listen))
    return error = "--public-listen must be an IPv4 or IPv6 address", parse_result::bad;
  return parse_result::run;
}

}  // namespace

parse_result parse_options(int argc, char** argv, config& cfg, std::string& error) {
  // Index 0 is the program name.
  for (int i = 1; i < argc; i++) {
    std::string name = argv[i], value;
    const size_t eq = name.find('=');
    // Only arguments starting with "--" are split, and at the first '=': "--device=A=B:PW" gives
    // name "--device" and value "A=B:PW", while "-h=x" stays whole and is unknown.
    const bool inline_value = name.rfind("--", 0) == 0 && eq != std::string::npos;
    // The comma operator evaluates left to right, so the value is cut from the full argument
    // before name is shortened.
    if (inline_value) value = name.substr(eq + 1), name = name.substr(0, eq);
    // Help returns at once; arguments after it are not read or checked, and those before it have
    // already been applied.
    if (name == "--help" || name == "-h") return parse_result::help;
    // A flag given with "=" (for example "--http=1") does not match here and is then reported as
    // an unknown option.
    if (name == "--http" && !inline_value) {
      cfg.http = true;
      continue;
    }
    if (name == "--tls-in-loop" && !inline_value) {
      cfg.tls_in_loop = true;
      continue;
    }
    if (name == "--reuse-client-ids" && !inline_value) {
      cfg.reuse_client_ids = true;
      continue;
    }
    if (!takes_value(name)) return error = "unknown option: " + std::string(argv[i]), parse_result::bad;
    // The next argument is taken as the value whatever it looks like, so "--host --http" sets host
    // to "--http".
    if (!inline_value && i + 1 >= argc) return error = "missing value for " + name, parse_result::bad;
    if (!inline_value) value = argv[++i];
    if (!apply_value(name, value, cfg, error)) return parse_result::bad;
  }
  // Cross-option rules run only after every argument is applied, so the order of --cert and --key
  // does not matter.
  return check(cfg, error);
}

std::string usage() {
  return "usage: corlan-devcloud [options]\n"
         "Local stand-in for the Corlan cloud: token service, proxy API and tunnel proxy on\n"
         "one port, plus a plain-HTTP control interface on 127.0.0.1.\n"
         "\n"
         "  --listen ADDR            service listen address (default 127.0.0.1; ::1 works too)\n"
         "  --port N                 service port (default 0: the system picks a free port)\n"
         "  --control-port N         control port on 127.0.0.1 (default 0: the system picks)\n"
         "  --http                   serve plain HTTP instead of TLS on the service port\n"
         "  --tls-in-loop            do TLS in the service loop itself (by default a second\n"
         "                           thread terminates TLS in front of it)\n"
         "  --reuse-client-ids       give a new public connection the lowest free client id,\n"
         "                           so that an id closed a moment ago is used again at once\n"
         "  --host NAME              host named in tokens and endpoints (default localhost)\n"
         "  --state-dir DIR          where generated TLS files go (default: a fresh temp dir)\n"
         "  --cert FILE              server certificate (PEM) instead of generating one\n"
         "  --key FILE               server private key (PEM), with --cert\n"
         "  --ca FILE                CA certificate to report in the ready line, with --cert\n"
         "  --token-path PATH        token service path (default /v1/token)\n"
         "  --proxy-api-path PATH    proxy API path (default /api/ws-endpoint)\n"
         "  --device SERIAL:PASSWORD register a device (repeatable; the password follows the\n"
         "                           last ':'; both are stored upper-cased)\n"
         "  --public-listen ADDR     address of the tunnel's public ports (default 127.0.0.1)\n"
         "  --public-port-base N     first public port (N, N+1, ... in the order forwards\n"
         "                           appear; default: the system picks each port)\n"
         "  --ready-file PATH        once every listener is up, write one JSON object to PATH\n"
         "                           (written to PATH.tmp, then renamed; removed on exit)\n"
         "  --help                   show this text\n"
         "\n"
         "Once both ports listen, one line is printed on stdout:\n"
         "  corlan-devcloud ready: service=<https|http>://<host>:<port> control=http://127.0.0.1:<port> "
         "ca=<path|none>\n"
         "With --ready-file the same facts go to PATH as JSON, after that line:\n"
         "  {\"service_url\",\"scheme\",\"host\",\"listen\",\"port\",\"control_url\",\"control_port\",\n"
         "   \"ca_file\" (null with --http),\"public_listen\",\"pid\"}\n"
         "The tunnel WebSocket is served on the service port at /tunnel/<camid>; for each\n"
         "forward of an agent's hello one line is printed on stdout:\n"
         "  corlan-devcloud forward: camid=<id> name=<name> public=<addr>:<port> -> <host>:<port>\n"
         "Control (JSON): GET /health, POST /script, GET /requests[?service=S], POST /reset,\n"
         "                POST /devices, POST /mint, GET /tunnels, POST /tunnel/send,\n"
         "                POST /tunnel/probe, GET /tunnel/probes, POST /tunnel/drop,\n"
         "                GET /tunnel/messages[?type=T], GET /tunnel/stats\n";
}

}  // namespace devcloud
