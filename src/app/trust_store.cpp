/*
 * The choice of the certificates the agent trusts (app/trust_store.h).
 */
#include "app/trust_store.h"

#include <libwebsockets.h>

trust_source trust_source_for(const char *ca_file, int32_t tls_flags)
{
    if (ca_file && ca_file[0])
        return trust_source::ca_file;
    return (tls_flags & LCCSCF_USE_SSL) ? trust_source::system_store : trust_source::none;
}
