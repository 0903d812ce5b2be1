/*
 * In-process helpers for tests of the base and of any one layer.
 */
#include "base_test_support.h"

#include <cstdlib>

namespace agenttest {

namespace {

/* The base's records that reset_base bound last; left for the end of the
 * process. */
agent_settings *test_settings = nullptr;
control_state *test_control = nullptr;

} // namespace

void reset_base()
{
    auto *settings = new agent_settings();
    auto *control = new control_state();
    // The new records are bound before the old ones are deleted, so the base never points at freed
    // memory in between; on the first call both deletes get null pointers, which does nothing.
    bind_base(*settings, *control);
    delete test_settings;
    delete test_control;
    test_settings = settings;
    test_control = control;
}

namespace {

std::vector<captured_line> lines;

void emit(int level, const char *line)
{
    // The text is copied into a std::string, so the caller's buffer may be reused once emit
    // returns.
    lines.push_back({level, line});
}

const char *const agent_variables[] = {"QOR_API_HOST", "QOR_API_PATH",  "QOR_API_PASSWORD", "PROXY_API_PATH",
                                       "AUTH_TOKEN",   "DEVICE_SERIAL", "STATUS_FILE",      "QOR_SERVER_PORT",
                                       "QOR_CA_FILE",  "CORLAN_PROXY"};

} // namespace

void capture_logs(int mask)
{
    lines.clear();
    // Installs the hook on the settings bound at this moment, so call it after reset_base, which
    // binds new settings.
    settings_part().log_emit = emit;
    settings_part().log_mask = mask;
    apply_log_mask(mask);
}

std::vector<captured_line> &captured()
{
    return lines;
}

bool log_contains(const std::string &needle)
{
    return log_count(needle) > 0;
}

size_t log_count(const std::string &needle)
{
    // Counts lines, not occurrences: a line holding the needle twice adds one, and an empty needle
    // matches every line.
    size_t count = 0;
    for (const captured_line &line : lines)
        if (line.text.find(needle) != std::string::npos)
            count++;
    return count;
}

std::string log_text()
{
    std::string text;
    for (const captured_line &line : lines)
        text += line.text;
    return text;
}

scoped_env::scoped_env(std::initializer_list<std::pair<const char *, const char *>> vars)
{
    for (const auto &[name, value] : vars) {
        const char *old = getenv(name);
        // The saved pair records whether the variable existed, so one that was unset is unset
        // again rather than set to an empty string.
        saved_.push_back({name, {old != nullptr, old ? old : ""}});
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
}

scoped_env::~scoped_env()
{
    // Restoring in reverse undoes repeated names: for {{"A","1"},{"A","2"}} the second entry saved
    // "1" and the first saved the original, which is restored last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second.first)
            setenv(it->first.c_str(), it->second.second.c_str(), 1);
        else
            unsetenv(it->first.c_str());
    }
}

clean_env::clean_env()
    : scoped_env({{agent_variables[0], nullptr},
                  {agent_variables[1], nullptr},
                  {agent_variables[2], nullptr},
                  {agent_variables[3], nullptr},
                  {agent_variables[4], nullptr},
                  {agent_variables[5], nullptr},
                  {agent_variables[6], nullptr},
                  {agent_variables[7], nullptr},
                  {agent_variables[8], nullptr},
                  {agent_variables[9], nullptr}})
{
}

arguments::arguments(std::initializer_list<std::string> args) : arguments(std::vector<std::string>(args)) {}

arguments::arguments(const std::vector<std::string> &args)
{
    storage_.push_back("corlan-client");
    storage_.insert(storage_.end(), args.begin(), args.end());
    // storage_ is complete before any pointer is taken, since a later push_back could move the
    // strings and leave earlier data() pointers dangling; the null entry at the end makes
    // argv[argc] null, and argc() leaves it out.
    for (std::string &arg : storage_)
        pointers_.push_back(arg.data());
    pointers_.push_back(nullptr);
}

} // namespace agenttest
