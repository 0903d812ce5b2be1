/*
 * Decides whether a WebSocket upgrade may open a tunnel: the path must be /tunnel/ followed by
 * digits, the subprotocol ra-proxy, and the Authorization value a token minted for that camid. A
 * sticky-proxy cookie, if present, must name this proxy.
 */
#include "tunnel_upgrade.h"

#include <algorithm>

namespace devcloud {
namespace {

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  // Keeps the span between the first and last non-blank: "  ab " gives b=2, last=3, length 2,
  // "ab".
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The value of cookie name in a Cookie header; false when absent.
bool cookie_value(const std::string& header, const std::string& name, std::string& value) {
  size_t pos = 0;
  // Using <= still examines an empty final segment; the loop ends once pos passes the header's
  // end.
  while (pos <= header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    const std::string pair = trimmed(header.substr(pos, end - pos));
    const size_t eq = pair.find('=');
    if (eq != std::string::npos && trimmed(pair.substr(0, eq)) == name)
      return value = trimmed(pair.substr(eq + 1)), true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

http_reply check_tunnel_upgrade(app& a, const http_request& req, const std::string& subprotocols, long& camid) {
  const std::string prefix = "/tunnel/";
  const std::string digits = req.path.compare(0, prefix.size(), prefix) == 0 ? req.path.substr(prefix.size()) : "";
  // An empty or non-digit tail gives 404; "/tunnel/0042" passes with camid 42.
  if (!all_digits(digits) || digits.size() > 15) return {404, error_body("no such tunnel")};
  camid = std::stol(digits);
  if (trimmed(subprotocols) != "ra-proxy") return {400, error_body("the subprotocol must be ra-proxy")};
  auto token = a.reg.minted.find(req.authorization);
  if (token == a.reg.minted.end() || token->second != camid) return {403, error_body("invalid token for this tunnel")};
  std::string sticky;
  // A missing cookie is accepted; only a different proxy id is refused.
  if (cookie_value(req.cookie, "QOR_PROXY_STICKY", sticky) && sticky != a.reg.proxy_id)
    return {508, error_body("stale proxy session")};
  return {101, ""};
}

}  // namespace devcloud
