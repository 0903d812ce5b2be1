/*
 * The agent's side of the messages exchanged with the proxy over the tunnel
 * WebSocket: the client side's frame head and masking, and the hello
 * document; the byte layouts and length rules are the codec's
 * (wire/tunnel_codec.h). Bytes to messages and back; nothing here connects.
 */
#pragma once

#include <libwebsockets.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "base/shared.h"
#include "wire/tunnel_codec.h"
#include "wire/websocket_mask.h"

/* Longest head of a binary frame from the client side of the WebSocket:
 * 2 bytes, 8 for a 64-bit length, 4 for the masking key. */
constexpr size_t masked_frame_head_max = 14;
static_assert(masked_frame_head_max <= LWS_PRE, "the frame head is built in the headroom");

/* Writes the head of one final binary WebSocket frame from the client side
 * for `length` payload bytes masked with key (FIN and the binary opcode, the
 * shortest length form with the mask bit, then key) into the bytes just
 * before payload; returns its length. The payload is not touched. */
size_t put_masked_frame_head(uint8_t *payload, size_t length, const uint8_t key[4]);

/* Frames `length` bytes at payload in place as one final binary WebSocket
 * frame from the client side: writes the head (FIN and the binary opcode,
 * the shortest length form with the mask bit, then key) into the bytes just
 * before payload and masks the payload with key. Returns the head's length;
 * the frame starts that many bytes before payload. */
size_t frame_masked_binary(uint8_t *payload, size_t length, const uint8_t key[4]);

/* The hello document for the filled forward slots, compact JSON; free it
 * with cJSON_free. Null when out of memory. */
char *build_hello_document(const forward_entry *forwards);
