/*
 * The stand-in handles and the wrapped library calls: each wrapper answers
 * for a stand-in and hands any other handle to the real function.
 */
#include "library_stand_in.h"

#include <sys/socket.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" {
// With the linker's --wrap option, calls to each plain name reach the __wrap_ function below and
// these __real_ names reach the library's own function.
void __real_lws_validity_confirmed(struct lws *wsi);
int __real_lws_frame_is_binary(struct lws *wsi);
int __real_lws_is_first_fragment(struct lws *wsi);
int __real_lws_is_final_fragment(struct lws *wsi);
size_t __real_lws_remaining_packet_payload(struct lws *wsi);
int __real_lws_write(struct lws *wsi, unsigned char *buf, size_t len, enum lws_write_protocol protocol);
int __real_lws_callback_on_writable(struct lws *wsi);
void __real_lws_set_timeout(struct lws *wsi, enum pending_timeout reason, int secs);
int __real_lws_send_pipe_choked(struct lws *wsi);
int __real_lws_rx_flow_control(struct lws *wsi, int enable);
unsigned int __real_lws_http_client_http_response(struct lws *wsi);
int __real_lws_retry_sul_schedule_retry_wsi(struct lws *wsi, lws_sorted_usec_list_t *sul, sul_cb_t cb, uint16_t *ctry);
void __real_lws_close_reason(struct lws *wsi, enum lws_close_status status, unsigned char *buf, size_t len);
lws_sockfd_type __real_lws_get_socket_fd(struct lws *wsi);
SSL *__real_lws_get_ssl(struct lws *wsi);
ssize_t __real_sendmsg(int fd, const struct msghdr *message, int flags);
void __real_lws_set_wsi_user(struct lws *wsi, void *user);
struct lws_context *__real_lws_get_context(const struct lws *wsi);
int __real_lws_add_http_header_by_name(struct lws *wsi, const unsigned char *name, const unsigned char *value,
                                       int length, unsigned char **p, unsigned char *end);
int __real_lws_add_http_header_by_token(struct lws *wsi, enum lws_token_indexes token, const unsigned char *value,
                                        int length, unsigned char **p, unsigned char *end);
int __real_lws_http_client_read(struct lws *wsi, char **buf, int *len);
}

namespace agenttest {
namespace {

// Each byte is one handle: stand_in(i) returns the address of byte i, and is_stand_in accepts only
// addresses inside this array, so only these are answered here.
char handle_storage[stand_in_handles];
// frame, http_status and record are what the wrappers answer from and write to; reset_stand_in
// restores all three.
frame_flags frame;
unsigned int http_status = 200;
stand_in_record record;

bool is_stand_in(const struct lws *wsi)
{
    // A plain address range check; the byte the handle points at is never read.
    const auto at = reinterpret_cast<uintptr_t>(wsi), first = reinterpret_cast<uintptr_t>(handle_storage);
    return at >= first && at < first + stand_in_handles;
}

/* A stand-in's socket: a number no real descriptor has. */
constexpr int first_stand_in_fd = 0x40000000;

bool is_stand_in_fd(int fd)
{
    // The inverse of the mapping in __wrap_lws_get_socket_fd: handle i owns descriptor
    // first_stand_in_fd + i.
    return fd >= first_stand_in_fd && fd < first_stand_in_fd + static_cast<int>(stand_in_handles);
}

[[noreturn]] void no_answer(const char *call)
{
    // The call's name goes to stderr before the abort, so the stopped test shows which wrapper
    // needs an answer.
    fprintf(stderr, "library stand-in: %s has no answer for a stand-in handle (give it one in library_stand_in.cpp)\n",
            call);
    abort();
}

} // namespace

struct lws *stand_in(size_t index)
{
    // The assert keeps index inside handle_storage; an address past it would be rejected by
    // is_stand_in.
    assert(index < stand_in_handles);
    return reinterpret_cast<struct lws *>(&handle_storage[index]);
}

void set_frame(const frame_flags &flags)
{
    frame = flags;
}

void set_http_status(unsigned int status)
{
    http_status = status;
}

stand_in_record &stand_in_calls()
{
    return record;
}

void reset_stand_in()
{
    // Restores the record, the frame flags and the 200 status, so one test's script and counts do
    // not reach the next.
    record = stand_in_record{};
    frame = frame_flags{};
    http_status = 200;
}

} // namespace agenttest

using agenttest::is_stand_in;

extern "C" {

void __wrap_lws_validity_confirmed(struct lws *wsi)
{
    if (is_stand_in(wsi))
        agenttest::record.validity_confirmations++;
    else
        __real_lws_validity_confirmed(wsi);
}

int __wrap_lws_frame_is_binary(struct lws *wsi)
{
    return is_stand_in(wsi) ? agenttest::frame.binary : __real_lws_frame_is_binary(wsi);
}

int __wrap_lws_is_first_fragment(struct lws *wsi)
{
    return is_stand_in(wsi) ? agenttest::frame.first : __real_lws_is_first_fragment(wsi);
}

/* As the library does, a chunk is final only when nothing of its frame
 * remains to come. */
int __wrap_lws_is_final_fragment(struct lws *wsi)
{
    if (!is_stand_in(wsi))
        return __real_lws_is_final_fragment(wsi);
    // For example, with final set and remaining 10 this still answers 0 until remaining is set to
    // 0.
    return agenttest::frame.final && agenttest::frame.remaining == 0;
}

size_t __wrap_lws_remaining_packet_payload(struct lws *wsi)
{
    return is_stand_in(wsi) ? agenttest::frame.remaining : __real_lws_remaining_packet_payload(wsi);
}

int __wrap_lws_write(struct lws *wsi, unsigned char *buf, size_t len, enum lws_write_protocol protocol)
{
    if (!is_stand_in(wsi))
        return __real_lws_write(wsi, buf, len, protocol);
    // Records the bytes and reports all of them written, so this path never gives a short write.
    agenttest::record.writes.emplace_back(buf, buf + len);
    return static_cast<int>(len);
}

lws_sockfd_type __wrap_lws_get_socket_fd(struct lws *wsi)
{
    if (!is_stand_in(wsi))
        return __real_lws_get_socket_fd(wsi);
    // The descriptor is the handle's byte offset into handle_storage added to first_stand_in_fd,
    // so stand_in(2) gets first_stand_in_fd + 2, which is_stand_in_fd in __wrap_sendmsg maps back.
    return agenttest::first_stand_in_fd +
           static_cast<int>(reinterpret_cast<uintptr_t>(wsi) - reinterpret_cast<uintptr_t>(agenttest::stand_in(0)));
}

/* A stand-in's connection has no TLS session. */
SSL *__wrap_lws_get_ssl(struct lws *wsi)
{
    return is_stand_in(wsi) ? nullptr : __real_lws_get_ssl(wsi);
}

/* A stand-in's socket takes what the record's script allows (every part
 * unless told otherwise), each part taken recorded as one write. */
ssize_t __wrap_sendmsg(int fd, const struct msghdr *message, int flags)
{
    if (!agenttest::is_stand_in_fd(fd))
        return __real_sendmsg(fd, message, flags);
    agenttest::stand_in_record &record = agenttest::record;
    constexpr long no_limit = -100;
    // room stays no_limit when the script has no entry for this call; being negative, it disables
    // the clamp below, so every part is taken.
    long room = no_limit;
    if (record.socket_writes < record.socket_takes.size())
        room = record.socket_takes[record.socket_writes];
    // The call is counted before the failure check, so a retry after a scripted would_block reads
    // the next entry of socket_takes.
    record.socket_writes++;
    if (room == agenttest::would_block || room == agenttest::write_fails) {
        // Only these two script values fail; errno is set as a socket sets it, EAGAIN for a full
        // buffer and EPIPE for a closed peer.
        errno = room == agenttest::would_block ? EAGAIN : EPIPE;
        return -1;
    }
    ssize_t total = 0;
    for (size_t i = 0; i < message->msg_iovlen; i++) {
        size_t length = message->msg_iov[i].iov_len;
        // Clamps each part to what room has left: with room 5 and parts of 3 and 4 bytes, the
        // first is taken whole, the second cut to 2, and 5 is returned; later parts get 0 and are
        // not recorded.
        if (room >= 0 && length > static_cast<size_t>(room - total))
            length = static_cast<size_t>(room - total);
        const auto *part = static_cast<const uint8_t *>(message->msg_iov[i].iov_base);
        if (length)
            record.writes.emplace_back(part, part + length);
        total += static_cast<ssize_t>(length);
    }
    return total;
}

/* The stand-in's pipe always takes more. */
int __wrap_lws_send_pipe_choked(struct lws *wsi)
{
    return is_stand_in(wsi) ? 0 : __real_lws_send_pipe_choked(wsi);
}

void __wrap_lws_set_timeout(struct lws *wsi, enum pending_timeout reason, int secs)
{
    if (!is_stand_in(wsi)) {
        __real_lws_set_timeout(wsi, reason, secs);
        return;
    }
    // Only the handle is recorded; reason and secs are dropped.
    agenttest::record.timeouts.push_back(wsi);
}

int __wrap_lws_callback_on_writable(struct lws *wsi)
{
    if (!is_stand_in(wsi))
        return __real_lws_callback_on_writable(wsi);
    // Counts the request and returns 1 without scheduling any callback.
    agenttest::record.writable_requests++;
    return 1;
}

int __wrap_lws_rx_flow_control(struct lws *wsi, int enable)
{
    if (!is_stand_in(wsi))
        return __real_lws_rx_flow_control(wsi, enable);
    // Keeps each switch in order with its enable flag and answers 0.
    agenttest::record.rx_flow_switches.push_back({wsi, enable});
    return 0;
}

unsigned int __wrap_lws_http_client_http_response(struct lws *wsi)
{
    // Answers the status from set_http_status, 200 after reset_stand_in.
    return is_stand_in(wsi) ? agenttest::http_status : __real_lws_http_client_http_response(wsi);
}

int __wrap_lws_retry_sul_schedule_retry_wsi(struct lws *wsi, lws_sorted_usec_list_t *sul, sul_cb_t cb, uint16_t *ctry)
{
    if (!is_stand_in(wsi))
        return __real_lws_retry_sul_schedule_retry_wsi(wsi, sul, cb, ctry);
    // Records the request, the callback and the value *ctry holds, leaves *ctry unchanged,
    // schedules nothing and returns 0.
    agenttest::record.retries++;
    agenttest::record.retry_target = cb;
    agenttest::record.retry_count = *ctry;
    return 0;
}

void __wrap_lws_close_reason(struct lws *wsi, enum lws_close_status status, unsigned char *buf, size_t len)
{
    if (!is_stand_in(wsi)) {
        __real_lws_close_reason(wsi, status, buf, len);
        return;
    }
    // Only the status is kept, overwritten by each call; buf and len are not read.
    agenttest::record.close_status = static_cast<int>(status);
}

void __wrap_lws_set_wsi_user(struct lws *wsi, void *user)
{
    if (!is_stand_in(wsi)) {
        __real_lws_set_wsi_user(wsi, user);
        return;
    }
    // The handle is recorded in users_forgotten and the user pointer is not kept.
    agenttest::record.users_forgotten.push_back(wsi);
}

/* The calls below reach no stand-in in the tests so far: one that does
 * stops the test with the call's name rather than have the library read a
 * stand-in as a connection. */

struct lws_context *__wrap_lws_get_context(const struct lws *wsi)
{
    // Checked before the real call, so the library never gets an address from handle_storage.
    if (is_stand_in(wsi))
        agenttest::no_answer("lws_get_context");
    return __real_lws_get_context(wsi);
}

int __wrap_lws_add_http_header_by_name(struct lws *wsi, const unsigned char *name, const unsigned char *value,
                                       int length, unsigned char **p, unsigned char *end)
{
    if (is_stand_in(wsi))
        agenttest::no_answer("lws_add_http_header_by_name");
    return __real_lws_add_http_header_by_name(wsi, name, value, length, p, end);
}

int __wrap_lws_add_http_header_by_token(struct lws *wsi, enum lws_token_indexes token, const unsigned char *value,
                                        int length, unsigned char **p, unsigned char *end)
{
    if (is_stand_in(wsi))
        agenttest::no_answer("lws_add_http_header_by_token");
    return __real_lws_add_http_header_by_token(wsi, token, value, length, p, end);
}

int __wrap_lws_http_client_read(struct lws *wsi, char **buf, int *len)
{
    if (is_stand_in(wsi))
        agenttest::no_answer("lws_http_client_read");
    return __real_lws_http_client_read(wsi, buf, len);
}

} // extern "C"
