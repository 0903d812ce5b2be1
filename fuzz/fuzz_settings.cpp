/*
 * Fuzzes the settings: the agent's environment variables and a command line,
 * both built from the input, through --help/--version handling and
 * load_settings. Standard output and error are closed by the runner
 * (-close_fd_mask=3).
 *
 * Input: a count byte of variables, each a selector byte (which variable) and
 * its value (text up to NUL); then the arguments, each a text up to NUL.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent_test_support.h"
#include "fuzz_input.h"

namespace {

const char *const variables[] = {"QOR_API_HOST",  "QOR_API_PATH", "QOR_API_PASSWORD", "PROXY_API_PATH", "AUTH_TOKEN",
                                 "DEVICE_SERIAL", "STATUS_FILE",  "QOR_SERVER_PORT",  "QOR_CA_FILE",    "CORLAN_PROXY"};
constexpr size_t variable_count = sizeof(variables) / sizeof(variables[0]);

void discard_log(int, const char *) {}

/* Every text setting is terminated within its array. */
void check_terminated(const char *text, size_t size)
{
    if (strnlen(text, size) == size)
        abort();
}

void check_settings()
{
    check_terminated(settings_part().api_host, sizeof(settings_part().api_host));
    check_terminated(settings_part().token_path, sizeof(settings_part().token_path));
    check_terminated(settings_part().proxy_api_path, sizeof(settings_part().proxy_api_path));
    check_terminated(settings_part().api_password, sizeof(settings_part().api_password));
    check_terminated(settings_part().device_serial, sizeof(settings_part().device_serial));
    check_terminated(settings_part().auth_token, sizeof(settings_part().auth_token));
    check_terminated(settings_part().status_file, sizeof(settings_part().status_file));
    check_terminated(settings_part().ca_file, sizeof(settings_part().ca_file));
    check_terminated(settings_part().proxy.host, sizeof(settings_part().proxy.host));
    check_terminated(settings_part().proxy.credentials, sizeof(settings_part().proxy.credentials));
    check_terminated(settings_part().proxy.library_form, sizeof(settings_part().proxy.library_form));
    if (settings_part().proxy.port < 0 || settings_part().proxy.port > 65535 ||
        (settings_part().proxy.port && !settings_part().proxy.host[0]))
        abort(); /* a proxy accepted without a usable address */
    for (const forward_entry &forward : settings_part().forwards) {
        check_terminated(forward.name, sizeof(forward.name));
        check_terminated(forward.host, sizeof(forward.host));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    lws_set_log_level(LLL_USER | LLL_WARN | LLL_ERR, discard_log);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* putenv with strings kept here: setenv would keep every value ever set
     * and grow the process over millions of inputs. */
    static std::string entries[variable_count];
    fuzz_input input(data, size);
    for (const char *name : variables)
        unsetenv(name);
    for (unsigned count = input.byte() % (variable_count + 1); count > 0 && !input.empty(); count--) {
        size_t which = input.byte() % variable_count;
        unsetenv(variables[which]);
        entries[which] = std::string(variables[which]) + "=" + input.text();
        putenv(entries[which].data());
    }
    std::vector<std::string> args;
    while (!input.empty())
        args.push_back(input.text());

    agenttest::reset_agent();
    agenttest::arguments argv(args);
    if (handle_info_options(argv.argc(), argv.argv()) < 0 && load_settings(argv.argc(), argv.argv()) == 0) {
        bool any_forward = settings_part().forwards[0].proto != proto_empty;
        if (!any_forward || (!settings_part().device_serial[0] && !settings_part().auth_token[0]))
            abort(); /* accepted without what a start needs */
    }
    check_settings();
    return 0;
}
