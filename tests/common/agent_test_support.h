/*
 * In-process helpers for tests that drive the agent's own functions: a
 * fresh agent record, captured log lines, scoped environment variables and
 * argument vectors.
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/app.h"

namespace agenttest {

/* Binds the subsystems to a new record with its initial values (the one
 * bound before is freed). */
void reset_agent();

/* Appends a zeroed proxy client record (no ring; the given handle, which may
 * be a stand-in that is never dereferenced) to the tunnel's list, counted in
 * its class. */
proxy_client *list_client(uint16_t client_id, bool bulk, struct lws *wsi = nullptr);
/* Frees the records still on the tunnel's list and empties it. */
void free_listed_clients();

/* Log lines emitted through the library while installed, with their level. */
struct captured_line {
    int level;
    std::string text;
};
void capture_logs(int mask = LLL_USER | LLL_WARN | LLL_ERR | LLL_NOTICE);
std::vector<captured_line> &captured();
bool log_contains(const std::string &needle);
size_t log_count(const std::string &needle);
std::string log_text();

/* Sets (or, with a null value, unsets) variables; restores them on scope exit. */
class scoped_env {
  public:
    scoped_env(std::initializer_list<std::pair<const char *, const char *>> vars);
    ~scoped_env();
    scoped_env(const scoped_env &) = delete;
    scoped_env &operator=(const scoped_env &) = delete;

  private:
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

/* Unsets every variable the agent reads, for the life of the object. */
class clean_env : public scoped_env {
  public:
    clean_env();
};

/* An argv for load_settings/run_agent: argv[0] is "corlan-client". */
class arguments {
  public:
    arguments(std::initializer_list<std::string> args);
    explicit arguments(const std::vector<std::string> &args);
    int argc() const { return static_cast<int>(pointers_.size()) - 1; }
    char **argv() { return pointers_.data(); }

  private:
    std::vector<std::string> storage_;
    std::vector<char *> pointers_;
};

} // namespace agenttest
