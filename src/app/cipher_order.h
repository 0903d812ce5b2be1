/*
 * The order in which the agent offers TLS cipher suites, chosen for the CPU
 * it runs on: where the CPU has AES instructions AES-GCM costs least and
 * goes first; where it has none (many ARMv7 camera parts) ChaCha20-Poly1305
 * is several times cheaper and goes first. The TLS 1.3 suites and the
 * TLS 1.2 suites with authenticated encryption and forward secrecy lead;
 * the rest of the TLS library's default list follows unchanged, so the
 * suites offered are the library's defaults either way: only the order
 * changes.
 */
#pragma once

struct cipher_order {
    const char *tls13_suites; /* TLS 1.3 ciphersuites, colon-separated */
    const char *tls12_list;   /* TLS 1.2 cipher list, colon-separated */
};

/* The order for a CPU with (true) or without AES instructions. */
cipher_order cipher_order_for(bool cpu_has_aes);

/* Whether this CPU has AES instructions: the processor's own report (CPUID
 * on x86, the kernel's hardware capabilities on ARM); false where unknown. */
bool cpu_has_aes_instructions();
