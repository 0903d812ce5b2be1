// In-memory state of corlan-devcloud: devices, minted tokens, scripted
// answers and recorded requests, plus the token encoding.
#include "registry.h"

#include <cjson/cJSON.h>
#include <openssl/evp.h>

#include <cctype>
#include <memory>

namespace devcloud {

std::string upper(std::string s) {
  // The cast to unsigned char keeps bytes above 127 valid input for std::toupper.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string base64_encode(const std::string& raw) {
  // Room for 4 characters per started group of 3 bytes, plus the NUL that EVP_EncodeBlock writes;
  // the result is cut to the returned length. Example: 5 bytes reserve 9 and keep 8.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Re-registering a serial replaces its password and keeps its camid; a new serial takes
// next_camid.
long add_device(registry& reg, const std::string& serial, const std::string& password) {
  const std::string s = upper(serial);
  for (device& d : reg.devices) {
    if (d.serial != s) continue;
    d.password = upper(password);
    return d.camid;
  }
  reg.devices.push_back(device{s, upper(password), reg.next_camid++});
  return reg.devices.back().camid;
}

const device* find_device(const registry& reg, const std::string& serial) {
  for (const device& d : reg.devices)
    if (d.serial == serial) return &d;
  return nullptr;
}

// The token is base64 of compact JSON holding camid, cmngrid 1 and the host as corlan; with the
// same host, the same camid gives the same text and only rewrites its entry.
std::string mint_token(registry& reg, long camid) {
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_CreateObject(), cJSON_Delete);
  cJSON_AddNumberToObject(doc.get(), "camid", static_cast<double>(camid));
  cJSON_AddNumberToObject(doc.get(), "cmngrid", 1);
  cJSON_AddStringToObject(doc.get(), "corlan", reg.host.c_str());
  char* text = cJSON_PrintUnformatted(doc.get());
  std::string token = base64_encode(text ? text : "");
  cJSON_free(text);
  reg.minted[token] = camid;
  return token;
}

std::string mint_for_serial(registry& reg, const std::string& serial) {
  // An empty or unregistered serial consumes a fresh camid that no device holds.
  const device* d = serial.empty() ? nullptr : find_device(reg, upper(serial));
  return mint_token(reg, d ? d->camid : reg.next_camid++);
}

std::optional<scripted_answer> pop_script(registry& reg, const std::string& service) {
  auto it = reg.scripts.find(service);
  if (it == reg.scripts.end() || it->second.empty()) return std::nullopt;
  // Copies the front answer and then drops it, so each scripted answer serves one request, in
  // order.
  scripted_answer a = it->second.front();
  it->second.pop_front();
  return a;
}

bool is_scriptable_service(const std::string& service) {
  return service == "token" || service == "proxy_api" || service == "tunnel";
}

}  // namespace devcloud
