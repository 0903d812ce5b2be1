/*
 * The status file: "connected\n" while the tunnel is established,
 * "disconnected\n" after it closed; other programs on the device read it.
 * The same two states go to the service manager as status lines, except a
 * tunnel closed by the agent's own stop: that one is not reconnecting, and
 * the run's end (STOPPING=1 or the pending restart) is reported next.
 */
#include <cstdio>
#include <cstring>

#include "diagnostics/diagnostics.h"

namespace {

void notify_tunnel_state(const char *text)
{
    if (strcmp(text, "connected\n") == 0)
        notify_service_manager("STATUS=Tunnel connected");
    else if (strcmp(text, "disconnected\n") == 0 && !agent.control.stop_requested)
        notify_service_manager("STATUS=Tunnel disconnected, reconnecting");
}

} // namespace

void write_status_file(const char *text)
{
    notify_tunnel_state(text);
    if (!agent.settings.status_file[0])
        return;
    corlan_log(LLL_USER, "Writing to status file: %s\n", agent.settings.status_file);
    FILE *file = fopen(agent.settings.status_file, "w");
    if (!file)
        return;
    (void)fwrite(text, 1, strlen(text), file);
    fclose(file);
}
