/* A stock 488 client written in C: it loads libgpib32.so by the path it is given, binds by
 * name every call such clients bind, and runs the asynchronous transfers against the generic
 * instrument hosted on the bus. Exits non-zero after any failed check.
 *
 *   gpib_stock_client_test <absolute path of libgpib32.so> <folder for the bus file> */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gpib32.h"

static int failures = 0;

#define CHECK(condition)                                                                  \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                                   \
        }                                                                                 \
    } while (0)

typedef int (*IoCall)(int, void*, long);
typedef int (*ConstIoCall)(int, const void*, long);
typedef int (*UdCall)(int);
typedef int (*UdIntCall)(int, int);
typedef int (*DevCall)(int, int, int, int, int, int);
typedef int (*FindCall)(const char*);
typedef int (*StatusCall)(void);
typedef long (*CountCall)(void);
typedef void (*VersionCall)(char**);

/* What the client binds, by the names it binds them. */
static const char* const kNames[] = {
    "ibask", "ibclr",  "ibcmd",  "ibconfig",    "ibdev",       "ibfind",      "iblines",
    "ibln",  "ibloc",  "ibonl",  "ibrd",        "ibrsp",       "ibsic",       "ibspb",
    "ibsre", "ibtmo",  "ibtrg",  "ibvers",      "ibwait",      "ibwrt",       "ibwrta",
    "ibrda", "ibcmda", "ibstop", "ThreadIbsta", "ThreadIberr", "ThreadIbcntl"};

static void* library;

static void* bind(const char* name) {
    void* symbol = dlsym(library, name);
    if (!symbol) {
        fprintf(stderr, "libgpib32.so lacks %s\n", name);
        ++failures;
    }
    return symbol;
}

/* A function pointer from the object pointer dlsym gives, as POSIX allows. */
#define BIND(type, name) \
    type name;           \
    *(void**)(&name) = bind(#name)

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    char config[4096];
    snprintf(config, sizeof config, "%s/stock_client_bus.conf", argv[2]);
    FILE* file = fopen(config, "w");
    if (!file) return 2;
    fputs("board 0 pad=0 sc=yes timeout=13\ndevice GEN pad=22 kind=generic\n", file);
    fclose(file);
    setenv("VORN_GPIB_CONFIG", config, 1);

    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) bind(kNames[i]);
    if (failures) return 1;

    BIND(DevCall, ibdev);
    BIND(FindCall, ibfind);
    BIND(ConstIoCall, ibwrta);
    BIND(ConstIoCall, ibwrt);
    BIND(ConstIoCall, ibcmda);
    BIND(IoCall, ibrda);
    BIND(UdIntCall, ibwait);
    BIND(UdIntCall, ibtmo);
    BIND(UdIntCall, ibonl);
    BIND(UdCall, ibstop);
    BIND(StatusCall, ThreadIbsta);
    BIND(StatusCall, ThreadIberr);
    BIND(CountCall, ThreadIbcntl);
    BIND(VersionCall, ibvers);

    char* version = NULL;
    ibvers(&version);
    CHECK(version != NULL && strcmp(version, "2.1") == 0);

    const int ud = ibdev(0, 22, 0, T3s, 1, 0);
    CHECK(ud >= 0);
    CHECK(ibfind("GEN") >= 0);

    /* A write: returns before it is done; the wait ends it and counts its bytes. */
    int status = ibwrta(ud, "*IDN?\n", 6);
    CHECK((status & (ERR | CMPL)) == 0);
    status = ibwait(ud, CMPL);
    CHECK((status & (ERR | CMPL)) == CMPL);
    CHECK(ThreadIbsta() == status);
    CHECK(ThreadIbcntl() == 6);

    /* A read: the reply lands in the buffer by the time the wait ends, with END. */
    char reply[128];
    memset(reply, 0, sizeof reply);
    status = ibrda(ud, reply, (long)sizeof reply - 1);
    CHECK((status & (ERR | CMPL)) == 0);
    status = ibwait(ud, CMPL);
    CHECK((status & (ERR | CMPL | END)) == (CMPL | END));
    CHECK(strncmp(reply, "QUENVARDT SIM,GENERIC-1,", 24) == 0);
    CHECK(ThreadIbcntl() == (long)strlen(reply));
    CHECK(reply[ThreadIbcntl() - 1] == '\n');

    /* Bus commands (UNL UNT) the same way. */
    status = ibcmda(ud, "\x3f\x5f", 2);
    CHECK((status & (ERR | CMPL)) == 0);
    status = ibwait(ud, CMPL);
    CHECK((status & (ERR | CMPL)) == CMPL);
    CHECK(ThreadIbcntl() == 2);

    /* A read with nothing to read: the descriptor is busy (EOIP) until ibstop ends it. */
    status = ibrda(ud, reply, (long)sizeof reply);
    CHECK((status & (ERR | CMPL)) == 0);
    status = ibwrt(ud, "*IDN?\n", 6);
    CHECK((status & ERR) != 0 && ThreadIberr() == EOIP);
    CHECK((ibwait(ud, 0) & CMPL) == 0);
    status = ibstop(ud);
    CHECK((status & (ERR | CMPL)) == (ERR | CMPL));
    CHECK(ThreadIberr() == EABO);
    CHECK(ThreadIbcntl() == 0);
    CHECK((ibwait(ud, 0) & (ERR | CMPL)) == CMPL);
    CHECK((ibstop(ud) & ERR) == 0); /* nothing left to stop */

    /* A read that runs out of time ends by itself; the wait reports TIMO and EABO. */
    CHECK((ibtmo(ud, T100ms) & ERR) == 0);
    CHECK((ibrda(ud, reply, (long)sizeof reply) & ERR) == 0);
    status = ibwait(ud, CMPL);
    CHECK((status & (ERR | TIMO | CMPL)) == (ERR | TIMO | CMPL));
    CHECK(ThreadIberr() == EABO);

    /* Taking the descriptor off line ends a transfer still going on. */
    CHECK((ibtmo(ud, T3s) & ERR) == 0);
    CHECK((ibrda(ud, reply, (long)sizeof reply) & ERR) == 0);
    CHECK((ibonl(ud, 0) & ERR) == 0);

    remove(config);
    if (failures == 0) printf("all checks passed\n");
    return failures == 0 ? 0 : 1;
}
