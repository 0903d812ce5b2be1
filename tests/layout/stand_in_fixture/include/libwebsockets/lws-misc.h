/* Calls on a connection handle, and calls on other things. */
LWS_VISIBLE LWS_EXTERN int lws_write(struct lws *wsi, unsigned char *buf, size_t len, enum lws_write_protocol protocol);
LWS_VISIBLE LWS_EXTERN void lws_set_timeout(struct lws *, enum pending_timeout reason, int secs);
LWS_VISIBLE LWS_EXTERN int lws_is_final_fragment(struct lws *wsi);
/* lws_commented_out(struct lws *wsi); */
LWS_VISIBLE LWS_EXTERN struct lws_ring *lws_ring_create(size_t element_len, size_t count,
                                                        void (*destroy_element)(void *element));
LWS_VISIBLE LWS_EXTERN int lws_service(struct lws_context *context, int timeout_ms);
