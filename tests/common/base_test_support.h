/*
 * In-process helpers for tests of the base and of any one layer: fresh
 * settings and runtime record bound to the base, captured log lines,
 * scoped environment variables and argument vectors. They link the base
 * alone; a layer's test binds a part of its own beside them.
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/settings.h"
#include "base/shared.h"

namespace agenttest {

/* Binds the base to new settings and a new runtime record with their
 * initial values (the ones bound before by this function are freed). */
void reset_base();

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
