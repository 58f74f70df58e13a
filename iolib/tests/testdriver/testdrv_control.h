/* The programmable test driver's control interface.
 *
 * testdrv.so is an interface driver for tests of the library: it records every entry the
 * library calls, with arguments and argument blocks, answers with scripted results, types
 * and blocks, and fires SRQs and interrupts from a thread of its own. Tests reach the
 * functions below with dlsym on the handle of the loaded driver file (each variant has its
 * own state). Handles passed to the fire calls may be 0 for the session opened last.
 */
#ifndef TESTDRV_CONTROL_H
#define TESTDRV_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TESTDRV_DATA_MAX 512

/* One recorded entry call. op is the entry's name ("getentry", "setcallbacks", "open",
 * "close", "write", "read", "ioctl", "map", "unmap", "lock", "unlock", "onsrq", "onintr",
 * "setintr", "abort"), or "intr_enable" for a call of the driver's intr_enable_callback. */
typedef struct testdrv_call {
    char op[16];
    uintptr_t handle;
    uint32_t flags;
    int32_t timeout;
    int32_t opcode;       /* ioctl */
    int32_t byte_count;   /* ioctl byte count; write length; read size */
    int32_t element_size; /* ioctl */
    int32_t termchr;      /* read */
    int32_t result;       /* what the entry returned */
    /* open */
    char interface_name[64];
    int32_t primary;
    int32_t secondary;
    int32_t third;
    int32_t has_name;
    char name_or_host[128];
    int32_t has_remainder;
    char remainder[128];
    int32_t logical_unit;
    char symbolic_name[32];
    char param0[20];
    /* map, unmap, setintr, intr_enable: the integer arguments in order */
    intptr_t args[4];
    /* onsrq, onintr: trampoline and context; setcallbacks: the services table */
    const void* pointer;
    const void* context;
    /* write: the bytes; ioctl: the argument block as it came in */
    uint32_t data_length;
    unsigned char data[TESTDRV_DATA_MAX];
} testdrv_call;

/* Forgets calls, scripts and queued events; open sessions stay open. */
void testdrv_control_reset(void);

int testdrv_control_call_count(void);
/* 0 with the call copied, -1 for an index out of range. */
int testdrv_control_get_call(int index, testdrv_call* out);
/* Calls recorded for one entry name. */
int testdrv_control_count_op(const char* op);
/* The nth (from 0) recorded call of an entry; 0 or -1. */
int testdrv_control_find_call(const char* op, int nth, testdrv_call* out);

/* Result of an entry from now on (opcode selects one ioctl opcode; -1 means any). */
void testdrv_control_set_result(const char* op, int32_t opcode, int32_t result);
/* Result of the next matching call only; queued results go before set ones. */
void testdrv_control_queue_result(const char* op, int32_t opcode, int32_t result);

/* What ioctls 6, 7 and 13 answer. A session type of 0 derives it from the address: primary
 * -1 interface (1), -2 commander (3), otherwise device (2). Defaults: 1, 0, 0. */
void testdrv_control_set_types(int32_t interface_type, int32_t session_type, int32_t gateway_type);
/* Bytes a successful ioctl of the opcode copies into its block (up to the byte count). */
void testdrv_control_set_ioctl_block(int32_t opcode, const void* bytes, uint32_t length);

/* A reply for the reads to come: reads take up to their size from it, the rest stays for
 * the next read (reason 1); the read that empties it gets the reason and result given. */
void testdrv_control_queue_read(const void* bytes, uint32_t length, int32_t reason, int32_t result);
/* The write after this reports the result with the count given. */
void testdrv_control_queue_write(int32_t result, uint32_t count);
/* With nothing queued a read blocks (1) until data is queued, an abort (23), the session
 * closes or its time-out ends (15); otherwise (0, the default) it times out at once. */
void testdrv_control_set_read_blocks(int on);
/* Waits up to the time given until a read is blocked; 1 when one is. */
int testdrv_control_wait_read_blocked(int32_t timeout_ms);

/* Address word map answers with. */
void testdrv_control_set_map_address(uintptr_t address);
/* Text getentry writes into the record's VISA name (completing the record); null: none. */
void testdrv_control_set_visa_name(const char* name);

/* Queue an SRQ or interrupt for delivery on the driver's thread; held back while the
 * library has told the driver handlers are suspended. 0, or -1 for an unknown session. */
int testdrv_control_fire_srq(uintptr_t handle);
int testdrv_control_fire_intr(uintptr_t handle, int32_t reason, int32_t secondary);
/* Waits until at least count trampoline calls have been made in all; returns the count. */
int testdrv_control_wait_delivered(int count, int32_t timeout_ms);

uintptr_t testdrv_control_last_handle(void);
int testdrv_control_open_sessions(void);

/* The services the library handed over: callback_log and intr_enabled (-1 without them). */
int testdrv_control_log(const char* text);
int testdrv_control_intr_enabled(void);

#ifdef __cplusplus
}
#endif

#endif
