// corlan-devcloud: a local stand-in for the Corlan cloud. One thread runs one
// lws server loop with three vhosts: the service vhost (token service, proxy
// API and the tunnel WebSocket, TLS by default), the plain-HTTP control vhost
// on 127.0.0.1, and a vhost without a port that holds the tunnel's public
// listeners and connections. With TLS a second thread, the edge (tls_edge.h),
// owns the service port and does all TLS work, as a cloud's TLS-terminating
// front end does; the service vhost then speaks plain HTTP on the
// connections it hands over.
#include "certs.h"
#include "control.h"
#include "devcloud.h"
#include "libev_pass.h"
#include "options.h"
#include "public_ports.h"
#include "public_side.h"
#include "ready_file.h"
#include "service.h"
#include "tunnel_session.h"

#include <arpa/inet.h>
#include <ev.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace devcloud {
namespace {

volatile std::sig_atomic_t stop_requested = 0;
struct lws_context* running_context = nullptr;

void on_signal(int) {
  stop_requested = 1;
  if (running_context) lws_cancel_service(running_context);
}

// Adopts the connections the TLS edge hands over (its pipe, watched by the loop).
int edge_handoff_callback(struct lws* wsi, enum lws_callback_reasons reason, void*, void*, size_t) {
  if (reason != LWS_CALLBACK_RAW_RX_FILE) return 0;
  app& a = app_of(wsi);
  int fd = -1;
  while (a.edge && tls_edge_take(*a.edge, fd)) {
    lws_adopt_desc_t desc = {};
    desc.vh = a.service_vhost;
    desc.type = static_cast<lws_adoption_type>(LWS_ADOPT_SOCKET | LWS_ADOPT_HTTP);
    desc.fd.sockfd = fd;
    if (!lws_adopt_descriptor_vhost_via_info(&desc)) log_line("cannot adopt a service connection");
  }
  return 0;
}

// Frames of up to 64 KiB reach the tunnel callback whole; lws sends up to
// 256 KiB per send() before it buffers the rest of a frame.
const struct lws_protocols service_protocols[] = {
    {"http", service_http_callback, 0, 0, 0, nullptr, 0},
    {"ra-proxy", tunnel_ws_callback, 0, 64 * 1024, 0, nullptr, 256 * 1024},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

const struct lws_protocols public_protocols[] = {
    {"corlan-public-listen", public_listener_callback, 0, 0, 0, nullptr, 0},
    {"corlan-public", public_conn_callback, 0, 0, 0, nullptr, 0},
    {"corlan-edge-handoff", edge_handoff_callback, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

const struct lws_protocols control_protocols[] = {
    {"http", control_http_callback, 0, 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

bool uses_edge(const config& cfg) { return !cfg.http && !cfg.tls_in_loop; }

// The handshake's deadline; a test may shorten it.
int64_t handshake_timeout_ms() {
  const char* value = std::getenv("CORLAN_TEST_HANDSHAKE_DEADLINE_MS");
  const long ms = value ? std::strtol(value, nullptr, 10) : 0;
  return ms > 0 ? ms : edge_handshake_timeout_ms;
}

bool is_ipv4_literal(const std::string& addr) {
  unsigned char buf[sizeof(struct in_addr)];
  return inet_pton(AF_INET, addr.c_str(), buf) == 1;
}

// Where generated TLS files go; created_temp tells whether we must clean it up.
bool prepare_state_dir(config& cfg, bool& created_temp) {
  created_temp = false;
  if (!cfg.state_dir.empty()) return mkdir(cfg.state_dir.c_str(), 0700) == 0 || errno == EEXIST;
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/corlan-devcloud-XXXXXX";
  if (!mkdtemp(&templ[0])) return false;
  cfg.state_dir = templ;
  created_temp = true;
  return true;
}

void remove_state_dir(const config& cfg, const cert_files& files) {
  for (const std::string* f : {&files.ca, &files.cert, &files.key})
    if (!f->empty()) unlink(f->c_str());
  rmdir(cfg.state_dir.c_str());
}

// Fills files from --cert/--key/--ca or generates them; false on failure.
bool prepare_tls(config& cfg, cert_files& files, bool& created_temp) {
  created_temp = false;
  if (cfg.http) return true;
  if (!cfg.cert.empty()) return files = cert_files{cfg.ca, cfg.cert, cfg.key}, true;
  std::string error;
  if (!prepare_state_dir(cfg, created_temp)) return log_line("cannot create the state directory"), false;
  if (generate_certs(cfg.state_dir, cfg.host, files, error)) return true;
  log_line(error);
  return false;
}

// The library's libev plugin on a loop of our own (epoll): a pass costs what the
// active connections cost, however many are idle. No loop when libev fails:
// the library's poll loop then serves.
struct lws_context* create_context(app& a, struct ev_loop* loop) {
  struct lws_context_creation_info info = {};
  void* foreign_loops[1] = {loop};
  info.options = LWS_SERVER_OPTION_EXPLICIT_VHOSTS | LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
  if (loop) {
    info.options |= LWS_SERVER_OPTION_LIBEV;
    info.foreign_loops = foreign_loops;
  }
  info.port = CONTEXT_PORT_NO_LISTEN;
  info.gid = -1;
  info.uid = -1;
  info.user = &a;
  // Public sockets are read into this buffer: it sizes the DATA messages.
  info.pt_serv_buf_size = 64 * 1024;
  return lws_create_context(&info);
}

struct lws_vhost* create_service_vhost(struct lws_context* ctx, app& a, const cert_files& files) {
  struct lws_context_creation_info info = {};
  info.vhost_name = "service";
  info.port = uses_edge(a.cfg) ? CONTEXT_PORT_NO_LISTEN : a.cfg.port;
  info.iface = a.cfg.listen.c_str();
  info.protocols = service_protocols;
  info.user = &a;
  // A v6 socket cannot bind an IPv4 literal in lws 4.1 unless IPv6 is disabled.
  if (is_ipv4_literal(a.cfg.listen)) info.options |= LWS_SERVER_OPTION_DISABLE_IPV6;
  if (!a.cfg.http && !uses_edge(a.cfg)) {
    // lws 4.1 enables TLS on a vhost only when its own options carry this flag.
    info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    info.ssl_cert_filepath = files.cert.c_str();
    info.ssl_private_key_filepath = files.key.c_str();
    // Only HTTP/1.1: the agent and the tunnel stage speak h1 upgrades.
    info.alpn = "http/1.1";
  }
  return lws_create_vhost(ctx, &info);
}

struct lws_vhost* create_control_vhost(struct lws_context* ctx, app& a) {
  struct lws_context_creation_info info = {};
  info.vhost_name = "control";
  info.port = a.cfg.control_port;
  info.iface = "127.0.0.1";
  info.protocols = control_protocols;
  info.user = &a;
  info.options = LWS_SERVER_OPTION_DISABLE_IPV6;
  return lws_create_vhost(ctx, &info);
}

struct lws_vhost* create_public_vhost(struct lws_context* ctx, app& a) {
  struct lws_context_creation_info info = {};
  info.vhost_name = "public";
  info.port = CONTEXT_PORT_NO_LISTEN;
  info.protocols = public_protocols;
  info.user = &a;
  return lws_create_vhost(ctx, &info);
}

std::string url_host(const std::string& host) { return host.find(':') == std::string::npos ? host : "[" + host + "]"; }

void print_ready(const app& a, int port, int control_port, const cert_files& files) {
  const std::string ca = a.cfg.http || files.ca.empty() ? "none" : files.ca;
  std::printf("corlan-devcloud ready: service=%s://%s:%d control=http://127.0.0.1:%d ca=%s\n",
              a.cfg.http ? "http" : "https", url_host(a.cfg.host).c_str(), port, control_port, ca.c_str());
  std::fflush(stdout);
}

// The ready file, when one was asked for: written after the ready line, so a
// reader that finds it finds the line on stdout too.
bool publish_ready_file(const app& a, ready_file& rf, int port, int control_port, const cert_files& files) {
  if (rf.path.empty()) return true;
  ready_facts facts;
  facts.http = a.cfg.http;
  facts.host = a.cfg.host;
  facts.listen = a.cfg.listen;
  facts.port = port;
  facts.control_port = control_port;
  facts.ca_file = a.cfg.http ? "" : files.ca;
  facts.public_listen = a.cfg.public_listen;
  facts.pid = static_cast<long>(getpid());
  std::string error;
  if (ready_file_publish(rf, ready_json(facts), error)) return true;
  log_line(error);
  return false;
}

void install_signals() {
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// One pass of the loop; false when it cannot go on. The libev plugin's
// quirks are met by libev_pass (libev_pass.h), as in the agent.
//
// While public writes wait for the end of an agent's burst the pass does not
// block: one that brings nothing from any agent ends the burst.
bool service_pass(app& a, struct lws_context* ctx, struct ev_loop* loop) {
  if (!loop) return lws_service(ctx, 0) >= 0;
  const uint64_t receives = a.tunnels.receives;
  const int pass = libev_pass(ctx, loop, public_writes_deferred(a) ? EVRUN_NOWAIT : EVRUN_ONCE, nullptr, nullptr);
  if (pass < 0) return false;
  if (a.tunnels.receives == receives) flush_public_writes(a);
  return pass > 0;
}

// The edge listens on the service port; the loop watches its handoff pipe
// (through a descriptor of its own, which lws closes). False when it cannot.
bool start_edge(app& a, const cert_files& files) {
  std::string error;
  a.edge = tls_edge_open(a.cfg.listen, a.cfg.port, files.cert, files.key, handshake_timeout_ms(), error);
  if (!a.edge) return log_line(error), false;
  lws_adopt_desc_t desc = {};
  desc.vh = a.tunnels.public_vhost;
  desc.type = LWS_ADOPT_RAW_FILE_DESC;
  desc.fd.filefd = fcntl(tls_edge_handoff_fd(*a.edge), F_DUPFD_CLOEXEC, 0);
  desc.vh_prot_name = "corlan-edge-handoff";
  if (desc.fd.filefd < 0 || !lws_adopt_descriptor_vhost_via_info(&desc))
    return log_line("cannot watch the TLS edge"), false;
  a.tunnels.behind_edge = true;
  return tls_edge_start(*a.edge);
}

// Creates both vhosts, announces readiness and serves until a signal.
int serve(app& a, const cert_files& files, ready_file& rf) {
  struct ev_loop* loop = ev_loop_new(EVFLAG_AUTO | EVFLAG_NOSIGMASK);
  struct lws_context* ctx = create_context(a, loop);
  if (!ctx && loop) {
    ev_loop_destroy(loop);
    loop = nullptr;
    ctx = create_context(a, nullptr);
  }
  if (!ctx) return log_line("cannot create the lws context"), 1;
  struct lws_vhost* service = create_service_vhost(ctx, a, files);
  struct lws_vhost* control = service ? create_control_vhost(ctx, a) : nullptr;
  a.tunnels.public_vhost = control ? create_public_vhost(ctx, a) : nullptr;
  a.service_vhost = service;
  if (!service || !control || !a.tunnels.public_vhost || (uses_edge(a.cfg) && !start_edge(a, files))) {
    if (!service || !control || !a.tunnels.public_vhost)
      log_line(!service   ? "cannot listen on the service address/port"
               : !control ? "cannot listen on the control port"
                          : "cannot create the public vhost");
    a.edge.reset();
    lws_context_destroy(ctx);
    if (loop) ev_loop_destroy(loop);
    return 1;
  }
  running_context = ctx;
  const int port = a.edge ? tls_edge_port(*a.edge) : lws_get_vhost_listen_port(service);
  const int control_port = lws_get_vhost_listen_port(control);
  print_ready(a, port, control_port, files);
  const bool published = publish_ready_file(a, rf, port, control_port, files);
  // timers scheduled so far wait for a first wake-up of the loop
  if (loop) lws_cancel_service(ctx);
  a.tunnels.public_side.batch_public_writes = loop != nullptr;
  while (published && !stop_requested && service_pass(a, ctx, loop)) {
  }
  running_context = nullptr;
  a.tunnels.stopping = true;
  if (a.edge) tls_edge_stop(*a.edge);
  lws_context_destroy(ctx);
  a.edge.reset();
  if (loop) ev_loop_destroy(loop);
  log_line("stopped");
  return published ? 0 : 1;
}

}  // namespace

}  // namespace devcloud

int main(int argc, char** argv) {
  using namespace devcloud;
  app a;
  std::string error;
  const parse_result parsed = parse_options(argc, argv, a.cfg, error);
  if (parsed == parse_result::help) return std::fputs(usage().c_str(), stdout), 0;
  if (parsed == parse_result::bad)
    return std::fprintf(stderr, "corlan-devcloud: %s\n%s", error.c_str(), usage().c_str()), 2;
  a.reg.host = a.cfg.host;
  for (const auto& d : a.cfg.devices) add_device(a.reg, d.first, d.second);
  install_signals();
  lws_set_log_level(LLL_ERR | LLL_WARN, nullptr);
  ready_file rf;
  if (!a.cfg.ready_file.empty() && !ready_file_open(rf, a.cfg.ready_file, error)) return log_line(error), 1;
  cert_files files;
  bool created_temp = false;
  const int status = prepare_tls(a.cfg, files, created_temp) ? serve(a, files, rf) : 1;
  ready_file_remove(rf);
  if (created_temp) remove_state_dir(a.cfg, files);
  return status;
}
