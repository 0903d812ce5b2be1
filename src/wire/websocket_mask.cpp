/*
 * The WebSocket masking pass (wire/websocket_mask.h).
 */
#include "wire/websocket_mask.h"

#include <cstring>

namespace {

/* Sixty-four bytes per step in two 32-byte vectors (AVX2 where the CPU has
 * it, otherwise two 16-byte SSE2 or NEON halves each), then 16 at a time,
 * then the tail. With AVX2 the pass costs what a plain memcpy does; a
 * separate masking pass after a copy cost as much again. Loads and stores go
 * through memcpy, which compiles to unaligned vector moves. */
inline __attribute__((always_inline)) void mask_copy_steps(uint8_t *to, const uint8_t *from, size_t length,
                                                           const uint8_t key[4])
{
    typedef uint8_t wide_lanes __attribute__((vector_size(32)));
    typedef uint8_t lanes __attribute__((vector_size(16)));
    wide_lanes wide_key;
    for (size_t i = 0; i < sizeof(wide_key); i++)
        wide_key[i] = key[i & 3];
    size_t i = 0;
    for (; i + 2 * sizeof(wide_lanes) <= length; i += 2 * sizeof(wide_lanes)) {
        wide_lanes a, b;
        memcpy(&a, from + i, sizeof(a));
        memcpy(&b, from + i + sizeof(a), sizeof(b));
        a ^= wide_key;
        b ^= wide_key;
        memcpy(to + i, &a, sizeof(a));
        memcpy(to + i + sizeof(a), &b, sizeof(b));
    }
    lanes narrow_key;
    for (size_t k = 0; k < sizeof(narrow_key); k++)
        narrow_key[k] = key[k & 3];
    for (; i + sizeof(lanes) <= length; i += sizeof(lanes)) {
        lanes block;
        memcpy(&block, from + i, sizeof(block));
        block ^= narrow_key;
        memcpy(to + i, &block, sizeof(block));
    }
    for (; i < length; i++)
        to[i] = static_cast<uint8_t>(from[i] ^ key[i & 3]);
}

#if defined(__x86_64__) && !defined(__AVX2__)
/* The same steps compiled for AVX2, chosen per call from the CPU's report. */
__attribute__((target("avx2"))) void mask_copy_avx2(uint8_t *to, const uint8_t *from, size_t length,
                                                    const uint8_t key[4])
{
    mask_copy_steps(to, from, length, key);
}
#endif

} // namespace

void mask_copy(uint8_t *to, const uint8_t *from, size_t length, const uint8_t key[4])
{
#if defined(__x86_64__) && !defined(__AVX2__)
    if (__builtin_cpu_supports("avx2")) {
        mask_copy_avx2(to, from, length, key);
        return;
    }
#endif
    mask_copy_steps(to, from, length, key);
}
