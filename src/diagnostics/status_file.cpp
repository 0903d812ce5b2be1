/*
 * The status file: "connected\n" while the tunnel is established,
 * "disconnected\n" after it closed; other programs on the device read it.
 * The same two states go to the service manager as status lines, except a
 * tunnel closed by the agent's own stop: that one is not reconnecting, and
 * the run's end (STOPPING=1 or the pending restart) is reported next.
 *
 * The file is replaced, never rewritten: the text goes into a new file in
 * the same folder, which is then renamed over it, so that a reader sees the
 * old text or the new one, never an empty or half-written file. The new file
 * takes the old one's permissions (without one: 0666 less the umask, as a
 * file created by the agent always had). A status file that is a symbolic
 * link stays one: the file it points to is replaced. Where the folder takes
 * no new file but the file itself can be written (a folder not writable by
 * the agent, a full filesystem), the text is written into the file in place
 * over the old one, which is never empty meanwhile. A write that fails logs
 * one warning with the path and the error, once until a write succeeds
 * again; the next change tries again.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics/diagnostics.h"

namespace {

void notify_tunnel_state(const char *text)
{
    if (strcmp(text, "connected\n") == 0)
        notify_service_manager("STATUS=Tunnel connected");
    else if (strcmp(text, "disconnected\n") == 0 && !control_part().stop_requested)
        notify_service_manager("STATUS=Tunnel disconnected, reconnecting");
}

/* 0, or the error of the first call that failed. */
int write_text(int fd, const char *text, size_t length, off_t offset)
{
    while (length) {
        ssize_t n = pwrite(fd, text, length, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        text += n;
        length -= static_cast<size_t>(n);
        offset += n;
    }
    return 0;
}

/* The text into a new file beside path, renamed over it; 0 or the error. */
int replace_file(const char *path, const char *text, size_t length)
{
    char temporary[PATH_MAX + 32];
    if (snprintf(temporary, sizeof(temporary), "%s.%ld.tmp", path, static_cast<long>(getpid())) >=
        static_cast<int>(sizeof(temporary)))
        return ENAMETOOLONG;
    struct stat old {};
    bool has_old = stat(path, &old) == 0;
    (void)unlink(temporary); /* left behind by an agent that ended mid-write */
    int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return errno;
    int error = write_text(fd, text, length, 0);
    if (!error && has_old && fchmod(fd, old.st_mode & 07777) != 0)
        error = errno;
    if (close(fd) != 0 && !error)
        error = errno;
    if (!error && rename(temporary, path) != 0)
        error = errno;
    if (error)
        (void)unlink(temporary);
    return error;
}

/* The text over the file's own content, then cut to its length: a reader
 * sees the old text, the new one or the new one followed by the old one's
 * end, never nothing. 0 or the error. */
int write_in_place(const char *path, const char *text, size_t length)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int error = write_text(fd, text, length, 0);
    if (!error && ftruncate(fd, static_cast<off_t>(length)) != 0)
        error = errno;
    if (close(fd) != 0 && !error)
        error = errno;
    return error;
}

/* Errors after which the file itself may still take the text. */
bool folder_refused(int error)
{
    return error == EACCES || error == EPERM || error == ENOSPC || error == EDQUOT;
}

/* Writes text to path (a link's target); 0 or the error. */
int store_status(const char *path, const char *text)
{
    char target[PATH_MAX];
    struct stat link {};
    if (lstat(path, &link) == 0 && S_ISLNK(link.st_mode) && realpath(path, target))
        path = target;
    size_t length = strlen(text);
    int error = replace_file(path, text, length);
    if (error && folder_refused(error) && write_in_place(path, text, length) == 0)
        return 0;
    return error;
}

} // namespace

void write_status_file(const char *text)
{
    notify_tunnel_state(text);
    if (!settings_part().status_file[0])
        return;
    corlan_log(LLL_USER, "Writing to status file: %s\n", settings_part().status_file);
    int error = store_status(settings_part().status_file, text);
    if (!error) {
        diagnostics_part().report.status_file_failing = 0;
        return;
    }
    if (!diagnostics_part().report.status_file_failing)
        corlan_log(LLL_WARN, "Unable to write status file %s: %s\n", settings_part().status_file, strerror(error));
    diagnostics_part().report.status_file_failing = 1;
}
