/* The interface-driver ABI of vorn32.
 *
 * A driver is a shared library <BaseDir>/drivers/<name>.so exporting <name>_getentry. The
 * library calls it for each new session with the session's driver_block; the driver fills
 * the driver_ops table (entries it does not offer may stay null where noted) and may complete
 * the luinfo_record. From then on every operation of the session goes through that table.
 *
 * At process exit the library closes the sessions still open, calling each one's close,
 * before the static objects a driver built up to the end of its first successful open are
 * destroyed and before what it loaded by then is unloaded: state built while the driver is
 * loaded or in that first open may be relied on in close. State built later (on first use in
 * another call) can be gone by then; keep it in storage that is never destroyed. Threads of
 * the driver may still run while close is called at exit.
 *
 * The records keep the field order the drivers were written against; pointer fields and the
 * handle word are pointer-sized on this platform, and the asserts below pin the layout.
 */
#ifndef VORN_DRIVER_H
#define VORN_DRIVER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Flags word bits handed to write, read, ioctl, map and lock. */
#define VORN_FLAG_LOCKWAIT 0x1u /* wait for a lock another session holds */
#define VORN_FLAG_FIXED 0x2u    /* always set */
#define VORN_FLAG_IO 0x4u       /* set by every write and read */
#define VORN_FLAG_END 0x8u      /* this write ends a message: END with the last byte */
#define VORN_FLAG_WANT_REASON 0x40u
#define VORN_FLAG_TERMCHR 0x80u /* the termination character is active */
/* Read only: counted binary data (the rest of a definite-length block). A driver that infers
 * END from a line feed reads such data to the size (or the termination character) instead. */
#define VORN_FLAG_COUNTED 0x800u
/* Read only: the library drops the rest of an old reply. A driver whose transport cannot mark
 * END takes what has already arrived, waits no longer than a reply still coming needs between
 * two bytes, and returns success when nothing more comes; one that marks END reads on to it. */
#define VORN_FLAG_ARRIVED 0x1000u

/* Reason word bits of a read. */
#define VORN_REASON_REQCNT 1 /* size reached */
#define VORN_REASON_CHR 2    /* termination character read */
#define VORN_REASON_END 4    /* END read */
/* With END: the driver inferred that END from a line feed the transport carries, so it may
 * be data of a block. The library keeps this bit from its callers. */
#define VORN_REASON_INFERRED 8

/* ioctl opcodes: the library's calls hand these to a driver's ioctl entry, and a driver
 * answers those of its interface. Each number is written here and nowhere else. */
enum vorn_ioctl_opcode {
    /* Core opcodes, any interface. 5, 12, 16 and 19 are unused; icmd passes any opcode. */
    VORN_IOCTL_CLEAR = 0,
    VORN_IOCTL_TRIGGER = 1,
    VORN_IOCTL_XTRIG = 2,
    VORN_IOCTL_READ_STB = 3,
    VORN_IOCTL_MAP_INFO = 4,
    VORN_IOCTL_INTERFACE_TYPE = 6,
    VORN_IOCTL_SESSION_TYPE = 7,
    VORN_IOCTL_DEVICE_ADDRESS = 8,
    VORN_IOCTL_LOGICAL_UNIT = 9,
    VORN_IOCTL_LOCAL = 10,
    VORN_IOCTL_REMOTE = 11,
    VORN_IOCTL_GATEWAY_TYPE = 13,
    VORN_IOCTL_SET_STB = 14,
    VORN_IOCTL_DRIVER_VERSION = 15,
    VORN_IOCTL_BLOCK_MOVE = 17,
    VORN_IOCTL_SCAN_WHITESPACE = 18,
    VORN_IOCTL_BLOCK_MODE = 20,
    VORN_IOCTL_PEEK = 21,
    VORN_IOCTL_POKE = 22,
    VORN_IOCTL_DEREF = 23,

    /* VXI */
    VORN_IOCTL_VXI_WAIT_NORMOP = 0x10000,
    VORN_IOCTL_VXI_TRIG_ON = 0x10001,
    VORN_IOCTL_VXI_TRIG_OFF = 0x10002,
    VORN_IOCTL_VXI_BUS_STATUS = 0x10003,
    VORN_IOCTL_VXI_SERVANTS = 0x10004,
    VORN_IOCTL_VXI_WORD_SERIAL = 0x10005,
    VORN_IOCTL_VXI_TRIG_ROUTE = 0x1000a,
    VORN_IOCTL_VXI_GET_TRIG_ROUTE = 0x1000b,
    VORN_IOCTL_VXI_RM_WORDS = 0x1000f,
    VORN_IOCTL_VXI_RM_TEXTS = 0x10010,

    /* GPIB */
    VORN_IOCTL_GPIB_SEND_CMD = 0x20000,
    VORN_IOCTL_GPIB_BUS_STATUS = 0x20001,
    VORN_IOCTL_GPIB_ATN = 0x20002,
    VORN_IOCTL_GPIB_REN = 0x20003,
    VORN_IOCTL_GPIB_PASS_CONTROL = 0x20004,
    VORN_IOCTL_GPIB_PPOLL = 0x20005,
    VORN_IOCTL_GPIB_PPOLL_CONFIG = 0x20006,
    VORN_IOCTL_GPIB_LLO = 0x20008,
    VORN_IOCTL_GPIB_BUS_ADDRESS = 0x2000a,
    VORN_IOCTL_GPIB_PPOLL_RESPONSE = 0x2000b,
    VORN_IOCTL_GPIB_GET_T1DELAY = 0x2000c,
    VORN_IOCTL_GPIB_SET_T1DELAY = 0x2000d,
    VORN_IOCTL_GPIB_PULSE_IFC = 0x2000f,

    /* GPIO */
    VORN_IOCTL_GPIO_CONTROL = 0x30000,
    VORN_IOCTL_GPIO_STATUS = 0x30001,
    VORN_IOCTL_GPIO_SET_WIDTH = 0x30002,
    VORN_IOCTL_GPIO_GET_WIDTH = 0x30003,

    /* serial */
    VORN_IOCTL_SERIAL_CONTROL = 0x40000,
    VORN_IOCTL_SERIAL_STATUS = 0x40001,
    VORN_IOCTL_SERIAL_LINE_CONTROL = 0x40002,
    VORN_IOCTL_SERIAL_LINE_STATUS = 0x40004,
    VORN_IOCTL_SERIAL_BREAK = 0x40008,

    /* MSIB; the six info fields are VORN_IOCTL_MSIB_INFO + 0 .. 5 */
    VORN_IOCTL_MSIB_EVENT_MASK = 0x50000,
    VORN_IOCTL_MSIB_SET_ERROR = 0x50001,
    VORN_IOCTL_MSIB_CLEAR_ERROR = 0x50002,
    VORN_IOCTL_MSIB_INFO = 0x50003,
    VORN_IOCTL_MSIB_MODULE = 0x50009,
    VORN_IOCTL_MSIB_COMMAND = 0x5000a,
    VORN_IOCTL_MSIB_SET_STB = 0x5000b,

    /* LAN */
    VORN_IOCTL_LAN_SET_TIMEOUT = 0x60000,
    VORN_IOCTL_LAN_GET_TIMEOUT = 0x60001,
    VORN_IOCTL_LAN_GATEWAY_HOST = 0x60002
};

/* The serial and bus-status requests a driver answers are named in vorn.h. */

/* The primary address open receives when the address gives no device number. */
#define VORN_PRIMARY_NONE (-1)      /* no device part: an interface session */
#define VORN_PRIMARY_COMMANDER (-2) /* "<interface>,cmdr": the commander session */
#define VORN_PRIMARY_NAMED (-3)     /* a device by symbolic name, which name_or_host carries */

/* Session types a driver reports (ioctl 7). */
#define VORN_SESS_INTERFACE 1
#define VORN_SESS_DEVICE 2
#define VORN_SESS_COMMANDER 3

/* Gateway type a driver reports (ioctl 13) for a LAN gateway. */
#define VORN_GATEWAY_LAN 9

typedef struct luinfo_record {
    int32_t logical_unit;
    char symbolic_name[32];
    char driver_name[32]; /* emptied in a session's copy */
    char reserved1[4];
    int32_t number0; /* always 0 */
    int32_t number1;
    int32_t number2;
    /* Point into the library's interface table; valid while the library is loaded. */
    const char* params[16];
    char visa_name[32];
    char reserved2[16];
} luinfo_record;

struct driver_block;
struct driver_services;

typedef void (*srq_trampoline_fn)(void* context);
typedef void (*intr_trampoline_fn)(void* context, int32_t reason, int32_t secondary);
typedef void (*intr_enable_callback)(int enabled);

typedef struct driver_ops {
    int32_t (*open)(const char* interface_name, int32_t primary, int32_t secondary, int32_t third,
                    const char* name_or_host, const char* remainder, luinfo_record* lu,
                    struct driver_block* block);
    int32_t (*close)(uintptr_t handle);
    int32_t (*write)(uintptr_t handle, uint32_t flags, int32_t timeout, const char* bytes,
                     unsigned long length, unsigned long* count);
    int32_t (*read)(uintptr_t handle, uint32_t flags, int32_t timeout, int32_t termchr,
                    char* buffer, unsigned long size, unsigned long* count, int32_t* reason);
    int32_t (*ioctl)(uintptr_t handle, uint32_t flags, int32_t timeout, int32_t opcode,
                     int32_t byte_count, int32_t element_size, void* block);
    /* optional: null makes imap/imapx fail with 8 */
    int32_t (*map)(uintptr_t handle, uint32_t flags, int32_t timeout, uintptr_t* address,
                   intptr_t arg1, intptr_t arg2, intptr_t arg3);
    /* optional: null makes iunmap/iunmapx fail with 8 */
    int32_t (*unmap)(uintptr_t handle, intptr_t arg1, intptr_t arg2, intptr_t arg3, intptr_t arg4);
    int32_t (*lock)(uintptr_t handle, uint32_t flags, int32_t timeout);
    /* must return non-zero once the session holds no lock */
    int32_t (*unlock)(uintptr_t handle);
    int32_t (*onsrq)(uintptr_t handle, srq_trampoline_fn trampoline, void* context);
    int32_t (*onintr)(uintptr_t handle, intr_trampoline_fn trampoline, void* context);
    int32_t (*setintr)(uintptr_t handle, int32_t condition, int32_t value);
    /* optional; result ignored */
    int32_t (*setcallbacks)(const struct driver_services* services);
    /* optional: null makes iabort fail with 22; called without the session lock */
    int32_t (*abort)(uintptr_t handle);
} driver_ops;

typedef struct driver_block {
    uintptr_t handle; /* set by the driver, handed back to every entry */
    luinfo_record lu;
    driver_ops ops;
} driver_block;

typedef struct driver_services {
    void (*register_intr_callback)(intr_enable_callback callback, int add);
    void (*intr_enabled)(int* enabled);
    int (*callback_log)(const char* text);
} driver_services;

/* Each driver exports <name>_getentry of this type. */
typedef int32_t (*driver_getentry_fn)(driver_block* block, luinfo_record* lu);

#ifdef __cplusplus
}
#define VORN_STATIC_ASSERT static_assert
#else
#define VORN_STATIC_ASSERT _Static_assert
#endif

VORN_STATIC_ASSERT(offsetof(luinfo_record, symbolic_name) == 4, "luinfo_record layout");
VORN_STATIC_ASSERT(offsetof(luinfo_record, driver_name) == 36, "luinfo_record layout");
VORN_STATIC_ASSERT(offsetof(luinfo_record, number0) == 72, "luinfo_record layout");
VORN_STATIC_ASSERT(offsetof(luinfo_record, number2) == 80, "luinfo_record layout");
VORN_STATIC_ASSERT(offsetof(luinfo_record, params) == 88, "luinfo_record layout");
VORN_STATIC_ASSERT(offsetof(luinfo_record, visa_name) == 216, "luinfo_record layout");
VORN_STATIC_ASSERT(sizeof(luinfo_record) == 264, "luinfo_record layout");
VORN_STATIC_ASSERT(sizeof(driver_ops) == 14 * sizeof(void*), "driver_ops has 14 entries");
VORN_STATIC_ASSERT(offsetof(driver_block, lu) == sizeof(uintptr_t), "driver_block layout");
VORN_STATIC_ASSERT(offsetof(driver_block, ops) == sizeof(uintptr_t) + 264, "driver_block layout");
VORN_STATIC_ASSERT(sizeof(driver_services) == 3 * sizeof(void*), "driver_services layout");

#endif
