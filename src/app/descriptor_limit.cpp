/*
 * The descriptor limit the agent runs with. The library sizes its
 * connection table (a slot of 16 bytes per descriptor number, written when
 * the context is created) from the soft RLIMIT_NOFILE, so a limit far beyond
 * what the agent can use costs resident memory for nothing: 16 MiB under a
 * container runtime's 1 048 576.
 */
#include <sys/resource.h>

#include "app/app.h"

rlim_t usable_descriptor_limit(rlim_t soft_limit)
{
    return soft_limit > max_useful_descriptors ? max_useful_descriptors : soft_limit;
}

void apply_descriptor_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    rlim_t usable = usable_descriptor_limit(limit.rlim_cur);
    if (usable == limit.rlim_cur)
        return;
    limit.rlim_cur = usable;
    setrlimit(RLIMIT_NOFILE, &limit);
}
