// The devcloud's ready file: its JSON text and its atomic publication.
#include "ready_file.h"

#include <cjson/cJSON.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace devcloud {
namespace {

// Hosts containing a colon are bracketed as IPv6 literals are in URLs: "::1" gives "[::1]", while
// "localhost" stays as it is.
std::string url_host(const std::string& host) { return host.find(':') == std::string::npos ? host : "[" + host + "]"; }

std::string tmp_path(const ready_file& rf) { return rf.path + ".tmp"; }

}  // namespace

std::string ready_json(const ready_facts& facts) {
  const std::string scheme = facts.http ? "http" : "https";
  cJSON* doc = cJSON_CreateObject();
  cJSON_AddStringToObject(doc, "service_url",
                          (scheme + "://" + url_host(facts.host) + ":" + std::to_string(facts.port)).c_str());
  cJSON_AddStringToObject(doc, "scheme", scheme.c_str());
  cJSON_AddStringToObject(doc, "host", facts.host.c_str());
  cJSON_AddStringToObject(doc, "listen", facts.listen.c_str());
  cJSON_AddNumberToObject(doc, "port", facts.port);
  cJSON_AddStringToObject(doc, "control_url", ("http://127.0.0.1:" + std::to_string(facts.control_port)).c_str());
  cJSON_AddNumberToObject(doc, "control_port", facts.control_port);
  if (facts.ca_file.empty()) cJSON_AddNullToObject(doc, "ca_file");
  else cJSON_AddStringToObject(doc, "ca_file", facts.ca_file.c_str());
  cJSON_AddStringToObject(doc, "public_listen", facts.public_listen.c_str());
  cJSON_AddNumberToObject(doc, "pid", static_cast<double>(facts.pid));
  char* text = cJSON_PrintUnformatted(doc);
  std::string out = text ? std::string(text) + "\n" : "";
  cJSON_free(text);
  cJSON_Delete(doc);
  return out;
}

bool ready_file_open(ready_file& rf, const std::string& path, std::string& error) {
  rf.path = path;
  // The unlink runs before the temporary file is created, so an old PATH is gone even if the open
  // fails.
  unlink(path.c_str());  // a file left by an earlier run must not read as ready
  rf.tmp = std::fopen(tmp_path(rf).c_str(), "w");
  if (!rf.tmp) error = "cannot write the ready file " + tmp_path(rf) + ": " + std::strerror(errno);
  return rf.tmp != nullptr;
}

bool ready_file_publish(ready_file& rf, const std::string& text, std::string& error) {
  // Empty text counts as a failed write; the file is closed either way, and tmp is cleared so that
  // ready_file_remove does not close it again.
  const bool written = !text.empty() && std::fwrite(text.data(), 1, text.size(), rf.tmp) == text.size();
  const bool closed = std::fclose(rf.tmp) == 0;
  rf.tmp = nullptr;
  // rename replaces PATH in one step; on any failure PATH.tmp is removed.
  if (written && closed && std::rename(tmp_path(rf).c_str(), rf.path.c_str()) == 0) return true;
  error = "cannot write the ready file " + rf.path + ": " + std::strerror(errno);
  unlink(tmp_path(rf).c_str());
  return false;
}

// Does nothing before ready_file_open has set a path; a PATH.tmp still open is closed and removed
// before PATH is.
void ready_file_remove(ready_file& rf) {
  if (rf.path.empty()) return;
  if (rf.tmp) {
    std::fclose(rf.tmp);
    rf.tmp = nullptr;
    unlink(tmp_path(rf).c_str());
  }
  unlink(rf.path.c_str());
}

}  // namespace devcloud
