/* The formatted calls from C through the public header alone: each argument of a variadic
 * call is read with the C type its conversion names. Runs in the locale of the environment,
 * as a C program that calls setlocale does. Exits non-zero after any failed check; 77 (skip)
 * when --expect-comma is given and the environment's locale has no decimal comma. */
#include <locale.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vorn.h>

/* The request names carry the numbers clients written before them pass. */
_Static_assert(VORN_SERIAL_BAUD == 1 && VORN_SERIAL_PARITY == 2 && VORN_SERIAL_STOP_BITS == 3 &&
                   VORN_SERIAL_DATA_BITS == 4 && VORN_SERIAL_HANDSHAKE == 5 &&
                   VORN_SERIAL_MODEM_LINES == 6 && VORN_SERIAL_STATUS == 7 &&
                   VORN_SERIAL_CLEAR == 9 && VORN_SERIAL_READ_BUFFER_SIZE == 10 &&
                   VORN_SERIAL_DUPLEX == 12 && VORN_SERIAL_WRITE_BUFFER_SIZE == 13 &&
                   VORN_SERIAL_BYTES_WAITING == 14,
               "serial requests");
/* Checked by the compiler, so a renumbered request stops the build instead of failing at run time. */
_Static_assert(VORN_GPIB_STATUS_REN == 1 && VORN_GPIB_STATUS_SRQ == 2 &&
                   VORN_GPIB_STATUS_NDAC == 3 && VORN_GPIB_STATUS_SYSTEM_CONTROLLER == 4 &&
                   VORN_GPIB_STATUS_ACTIVE_CONTROLLER == 5 && VORN_GPIB_STATUS_TALKER == 6 &&
                   VORN_GPIB_STATUS_LISTENER == 7 && VORN_GPIB_STATUS_ADDRESS == 8 &&
                   VORN_GPIB_STATUS_LINES == 9,
               "bus-status requests");

/* Both macros add to this count, nothing resets it, and main turns it into the exit status. */
static int failures = 0;

/* A failed check is counted and the run goes on, so one run reports every failure it reaches. The
   do/while wrapper makes the macro a single statement. */
#define CHECK(condition)                                                                  \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                                   \
        }                                                                                 \
    } while (0)

/* On a mismatch both arguments are evaluated a second time for the message, so pass plain strings
   without side effects. */
#define CHECK_STR(actual, expected)                                                           \
    do {                                                                                      \
        if (strcmp((actual), (expected)) != 0) {                                              \
            fprintf(stderr, "%s:%d: got \"%s\", want \"%s\"\n", __FILE__, __LINE__, (actual), \
                    (expected));                                                              \
            ++failures;                                                                       \
        }                                                                                     \
    } while (0)

static void prints_mixed_types(void) {
    char out[256];
    int ints[3] = {1, 2, 3};
    /* -5000000000 needs more than 32 bits, so an element read at int width would print wrongly. */
    long longs[2] = {-5000000000L, 7};
    float floats[2] = {0.5f, 0.25f};
    double doubles[2] = {1.5, -2.0};
    short small = -3;

    /* The result counts conversions, not characters or elements: six single values and four arrays
       make 10. A comma conversion takes one pointer and prints that many elements, with any
       precision before the comma. A single float arrives promoted to double, but an array does
       not, so %,2f reads float elements and %,2lf double ones. */
    int n = isprintf(out, "%d %hd %ld %.2f %.3Lf %s|%,3d|%,2ld|%.2,2f|%.1,2lf", 42, small,
                     5000000000L, 1.5, (long double)2.25, "str", ints, longs, floats, doubles);
    CHECK(n == 10);
    CHECK_STR(out, "42 -3 5000000000 1.50 2.250 str|1,2,3|-5000000000,7|0.50,0.25|1.5,-2.0");

    /* A value that does not fit 16 bits is cut to them with h. */
    n = isprintf(out, "%hd %@Hhd %@Hd", 65537, -1, 255);
    CHECK(n == 3);
    /* 65537 is 0x10001, so its low 16 bits are 1; -1 keeps FFFF of its digits, and 255 prints
       without padding. */
    CHECK_STR(out, "1 #HFFFF #HFF");
}

static void scans_mixed_types(void) {
    int i = 0;
    short h = 0;
    long l = 0;
    float f = 0;
    double d = 0;
    long double ld = 0;
    char word[16] = "";
    int ints[3] = {0, 0, 0};
    long longs[2] = {0, 0};

    /* Each l, h or L must match the width of the variable behind its pointer, since the call
       stores through it. Seven single values and two arrays give 9; an array counts once however
       many elements it fills. */
    int n =
        isscanf("42 -3 5000000000 0.5 1.25 2.75 word 1,2,3 -6000000000,8",
                "%d %hd %ld %f %lf %Lf %s %,3d %,2ld", &i, &h, &l, &f, &d, &ld, word, ints, longs);
    CHECK(n == 9);
    CHECK(i == 42);
    CHECK(h == -3);
    CHECK(l == 5000000000L);
    /* 0.5, 1.25 and 2.75 are exact in binary, so comparing with == is sound here. */
    CHECK(f == 0.5f);
    CHECK(d == 1.25);
    CHECK(ld == 2.75L);
    CHECK_STR(word, "word");
    CHECK(ints[0] == 1 && ints[1] == 2 && ints[2] == 3);
    CHECK(longs[0] == -6000000000L && longs[1] == 8);
}

static void blocks_by_element_size(void) {
    char out[64];
    int32_t words[2] = {0x01020304, 0x05060708};
    long wide[1] = {0x1112131415161718L};
    int length = 0;

    /* The size letter gives the element width: two 4-byte words make 8 data bytes. %n stores the
       characters written so far and is left out of the returned count. */
    int n = isprintf(out, "%2zb%n", words, &length);
    CHECK(n == 1);
    CHECK(length == 11);
    /* The header is '#', one digit for the length of the count, then the count 8: 3 + 8 = 11
       bytes. Each element goes out with its most significant byte first, whatever the host's own
       order. */
    CHECK(memcmp(out, "#18\x01\x02\x03\x04\x05\x06\x07\x08", 11) == 0);

    n = isprintf(out, "%1lb%n", wide, &length);
    CHECK(n == 1);
    CHECK(length == 11);
    CHECK(memcmp(out, "#18\x11\x12\x13\x14\x15\x16\x17\x18", 11) == 0);

    short shorts[2] = {0, 0};
    /* No data byte is zero, because the input is passed as a string without a length. */
    n = isscanf("#14\x01\x02\x03\x04", "%2hb", shorts);
    CHECK(n == 1);
    CHECK(shorts[0] == 0x0102 && shorts[1] == 0x0304);
}

/* Passes its arguments on as a va_list, so that isvprintf is tested as a caller's own variadic
   wrapper would use it. */
static int print_list(char* out, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = isvprintf(out, format, ap);
    va_end(ap);
    return n;
}

static int scan_list(const char* in, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = isvscanf(in, format, ap);
    va_end(ap);
    return n;
}

static void list_variants_and_errors(void) {
    char out[64];
    CHECK(print_list(out, "%s=%ld", "n", -9L) == 2);
    CHECK_STR(out, "n=-9");

    long l = 0;
    short h = 0;
    /* The plain x in the format must match the input but is not counted, so two conversions give
       2. */
    CHECK(scan_list("x -9 17", "x %ld %hd", &l, &h) == 2);
    CHECK(l == -9 && h == 17);

    /* A value other than 0 shows that the failed scan leaves the variable untouched. */
    int i = 5;
    CHECK(isscanf("abc", "%d", &i) == 0);
    CHECK(igeterrno() == I_ERR_FORMAT);
    CHECK(i == 5);
    CHECK(iprintf(0, "x\n") == 0);
    CHECK(igeterrno() == I_ERR_INVALID_INST);
}

int main(int argc, char** argv) {
    setlocale(LC_ALL, "");
    /* This has to follow setlocale, because a C program starts in the "C" locale, whose decimal
       point is a dot. The checks below expect dots under a comma locale as well. */
    if (argc > 1 && strcmp(argv[1], "--expect-comma") == 0 &&
        strcmp(localeconv()->decimal_point, ",") != 0) {
        fprintf(stderr, "the locale has no decimal comma\n");
        return 77;
    }
    prints_mixed_types();
    scans_mixed_types();
    blocks_by_element_size();
    list_variants_and_errors();
    if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
    /* The count itself is not returned: an exit status keeps 8 bits on Linux, so 256 failures
       would read as success, and 77 as a skip. */
    return failures == 0 ? 0 : 1;
}
