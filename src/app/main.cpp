/*
 * corlan-client: the process entry point. The exit status is the result of
 * the run loop; --help and --version answer without starting the agent.
 */
#include "app/app.h"

int main(int argc, char **argv)
{
    int info = handle_info_options(argc, argv);
    if (info >= 0)
        return info;
    int status = run_agent(argc, argv);
    release_tls_library();
    return status;
}
