/*
 * The status file: "connected\n" while the tunnel is established,
 * "disconnected\n" after it closed; other programs on the device read it.
 */
#include <cstdio>
#include <cstring>

#include "diagnostics/diagnostics.h"

void write_status_file(const char *text)
{
    if (!agent.status_file[0])
        return;
    corlan_log(LLL_USER, "Writing to status file: %s\n", agent.status_file);
    FILE *file = fopen(agent.status_file, "w");
    if (!file)
        return;
    (void)fwrite(text, 1, strlen(text), file);
    fclose(file);
}
