/* The wrappers of the listed calls. */
extern "C" {
int __wrap_lws_write(struct lws *wsi, unsigned char *buf, size_t len, int protocol)
{
    return 0;
}
void __wrap_lws_set_timeout(struct lws *wsi, int reason, int secs) {}
long __wrap_sendmsg(int fd, const void *message, int flags)
{
    return 0;
}
}
