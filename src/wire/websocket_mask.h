/*
 * The WebSocket masking of a client's frame payload, in a library of its own
 * that needs no other: the agent masks what it sends with it, and
 * corlan-devcloud unmasks what it receives.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* to[i] = from[i] ^ key[i % 4] for i below length, in one pass, wide words
 * at a time; to may equal from (in place), and neither needs alignment. */
void mask_copy(uint8_t *to, const uint8_t *from, size_t length, const uint8_t key[4]);
