/*
 * Readiness and state notifications for a service manager: one datagram per
 * message to the AF_UNIX socket named by NOTIFY_SOCKET ("READY=1",
 * "STATUS=...", "STOPPING=1"). Without that variable nothing is sent.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "diagnostics/diagnostics.h"

int notify_service_manager(const char *message)
{
    const char *name = getenv("NOTIFY_SOCKET");
    if (!message || !name || (name[0] != '/' && name[0] != '@'))
        return 0;
    sockaddr_un address{};
    size_t name_length = strlen(name);
    /* a path needs its terminating NUL in sun_path; an abstract name is
     * counted by the address length alone */
    if (name_length >= sizeof(address.sun_path) || name_length < 2)
        return 0;
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, name, name_length);
    if (name[0] == '@')
        address.sun_path[0] = '\0';
    auto address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_length);

    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return 0;
    size_t length = strlen(message);
    ssize_t sent = sendto(fd, message, length, MSG_NOSIGNAL | MSG_DONTWAIT,
                          reinterpret_cast<const sockaddr *>(&address), address_length);
    close(fd);
    return sent == static_cast<ssize_t>(length) ? 1 : 0;
}
