/* vorn32: the instrument I/O library's C interface.
 *
 * A program opens a session to an interface or a device by an address string, gets an INST
 * (1..255; 0 means no session) and passes it to every further call. Calls return an error
 * number (0 success) unless their result is a value; on failure the number is also stored
 * for the calling thread (igeterrno) and handed to the installed error handler.
 */
#ifndef VORN_H
#define VORN_H

#include <stdarg.h>
#include <stdint.h>

/* The library is built with hidden visibility; what this header declares is its interface. */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t INST;

typedef void (*error_handler)(INST id, int error);
typedef void (*srq_handler)(INST id);
typedef void (*intr_handler)(INST id, int32_t reason, int32_t secondary);

#define I_ERR_NO_ERROR 0
#define I_ERR_SYNTAX 1
#define I_ERR_SYMBOLIC_NAME 2
#define I_ERR_BAD_ADDRESS 3
#define I_ERR_INVALID_INST 4
#define I_ERR_PARAMETER 5
#define I_ERR_NO_CONNECTION 6
#define I_ERR_PERMISSION 7
#define I_ERR_NOT_SUPPORTED 8
#define I_ERR_NO_RESOURCES 9
#define I_ERR_INTF_NOT_ACTIVE 10
#define I_ERR_LOCKED 11
#define I_ERR_NOT_LOCKED 12
#define I_ERR_FORMAT 13
#define I_ERR_DATA_INTEGRITY 14
#define I_ERR_TIMEOUT 15
#define I_ERR_OVERFLOW 16
#define I_ERR_IO 17
#define I_ERR_OS 18
#define I_ERR_MAP_REQUEST 19
#define I_ERR_NO_DEVICE 20
#define I_ERR_INVALID_ADDRESS 21
#define I_ERR_NOT_IMPLEMENTED 22
#define I_ERR_ABORTED 23
#define I_ERR_CONFIGURATION 24
#define I_ERR_NO_COMMANDER 25
#define I_ERR_VERSION 26
#define I_ERR_NESTED_IO 27
#define I_ERR_INTF_IN_USE 28
#define I_ERR_BUS_ERROR 30
#define I_ERR_BUS_ERROR_RETRY 31
#define I_ERR_INTERNAL 128
#define I_ERR_INTERRUPT 129
#define I_ERR_UNKNOWN 130

/* ---- Sessions: open, close, interface sessions ---- */

/* Opens a session by address: interface[,primary[,secondary]][;n][[host]][:rest], or a
 * name configured under Devices. 0 on failure. A LAN instrument is "lan[host:port]" (the
 * port inside the brackets); "lan[host]" takes the interface's default port. */
INST iopen(const char* address);
/* Also closes the interface session igetintfsess opened for it; that one alone gives 4. */
int iclose(INST id);
/* The interface session behind a device or commander session, opened on first use and
 * closed with it; 0 on failure. */
INST igetintfsess(INST id);

/* ---- Session data and session queries ---- */

/* Client values kept with a session; isetcscpidata refuses a null value. */
int isetdata(INST id, void* data);
int igetdata(INST id, void** data);
int isetcscpidata(INST id, void* data);
int igetcscpidata(INST id, void** data);

/* Out-values are written only when the driver answers. */
int igetintftype(INST id, int* type);
int igetsesstype(INST id, int* type); /* 1 interface, 2 device, 3 commander */
int igetdevaddr(INST id, int* primary, int* secondary);
int igetlu(INST id, int* lu);

/* ---- Raw I/O and device control ---- */

/* count (and reason) are set to 0 first. reason: 1 size reached, 2 termination character
 * read, 4 END read. */
int iwrite(INST id, const char* buffer, unsigned long length, int end, unsigned long* count);
int iread(INST id, char* buffer, unsigned long size, int* reason, unsigned long* count);

/* Values every driver call carries. itermchr(-1) turns the termination character off. */
int itimeout(INST id, long milliseconds);
int igettimeout(INST id, long* milliseconds);
int itermchr(INST id, int character);
int igettermchr(INST id, int* character);
int isetlockwait(INST id, int flag);
int igetlockwait(INST id, int* flag);
/* hint 0..5 */
int ihint(INST id, int hint);
/* The address as given to iopen; the text belongs to the session until iclose. */
int igetaddr(INST id, char** address);

/* Out-values are written only when the driver answers. */
int iclear(INST id);
int itrigger(INST id);
int ixtrig(INST id, int which);
int ireadstb(INST id, unsigned char* status);
int isetstb(INST id, unsigned char status);
int ilocal(INST id);
int iremote(INST id);
int ilock(INST id);
int iunlock(INST id);
/* Wakes a read or write blocked on another thread. */
int iabort(INST id);
/* Passes one driver ioctl through unchanged. */
int icmd(INST id, int opcode, int byte_count, int element_size, void* block);
/* 9 for a LAN gateway; 0 when the driver knows none. */
int igetgatewaytype(INST id, int* type);
/* Either pointer may be null. */
int idrvrversion(INST id, int* first, int* second);
int iversion(int* library, int* build);

/* ---- Formatted I/O ---- */

/* The formatted calls return the number of conversions done, never an error number: a
 * failure sets the thread's error number (igeterrno) and calls the error handler, and the
 * result still counts the conversions done before it. Reaching the end of an input message
 * early is no error. The string variants report to the handler with INST 0.
 *
 * On this platform the size letters take the C types: no letter is `int`, `h` is `short`, `l`
 * is `long` (64 bits) and `L` is `long double`. Each argument is read with exactly the type
 * its conversion names: `%ld` takes a `long`, `%Lf` a `long double`, `%,3ld` a pointer to
 * `long`s, and `%lf` in a scan stores a `double`. Block elements (`%b`, `%B`, `%y`) are 1
 * byte with no letter, 2 with `h` or `w`, 4 with `z`, 8 with `Z` and `sizeof(long)` = 8 with
 * `l`; use `z` for 32-bit elements. A formatted call walks one argument list from start to
 * end, so `ipromptf`/`ivpromptf` take the read format's destinations right after the write
 * format's arguments. As with `scanf`, `%s`, `%[`, `%t`, `%T`, `%R` and `%S` store into the
 * caller's buffer without knowing its size unless a width is given, and `isprintf`/
 * `isvprintf` write without a size limit: the caller provides the room. Numbers are always
 * written and read with "." whatever the locale.
 *
 * The format language is not printf's, so these carry no format attribute. */
int iprintf(INST id, const char* format, ...);
int ivprintf(INST id, const char* format, va_list ap);
int isprintf(char* buffer, const char* format, ...);
int isvprintf(char* buffer, const char* format, va_list ap);
int iscanf(INST id, const char* format, ...);
int ivscanf(INST id, const char* format, va_list ap);
/* buffer is one message; reading past its end ends the call quietly. */
int isscanf(const char* buffer, const char* format, ...);
int isvscanf(const char* buffer, const char* format, va_list ap);
/* Drops the rest of an earlier reply, writes, sends the write buffer, then reads the reply,
 * all under one hold of the session. The result counts both halves. */
int ipromptf(INST id, const char* write_format, const char* read_format, ...);
int ivpromptf(INST id, const char* write_format, const char* read_format, va_list ap);

/* Block I/O through the formatted-I/O buffers. count (and reason) are set to 0 first; on an
 * error count gives the bytes handled before it. reason: 1 size reached, 2 termination
 * character read, 4 END read. */
int ifwrite(INST id, const char* buffer, unsigned long length, int end, unsigned long* count);
int ifread(INST id, char* buffer, unsigned long size, int* reason, unsigned long* count);
/* mask: 1 discard input to the end of the message, 2 send output, 4 discard the read
 * buffer, 8 discard the write buffer, 0x10 send output with END. */
int iflush(INST id, int mask);
/* mask: 1 read buffer, 2 write buffer. A size of 0 makes a 1-byte buffer; a negative size
 * makes a buffer of its magnitude that is sent (write) or drained to the end of the message
 * (read) at the end of every formatted call. */
int isetbuf(INST id, int mask, int size);
/* As isetbuf with the caller's buffer, which must outlive its use (mask 3: one buffer for
 * both directions). */
int isetubuf(INST id, int mask, int size, char* buffer);

/* ---- SRQ, interrupts and handlers ---- */

/* Handlers run on the interface driver's threads with no library lock held; they may call
 * the library. SRQ handlers need an interface or device session (8 otherwise). */
int ionsrq(INST id, srq_handler handler);
int igetonsrq(INST id, srq_handler* handler);
int ionintr(INST id, intr_handler handler);
int igetonintr(INST id, intr_handler* handler);
/* Enables (value non-zero) or disables one interrupt condition, 0..31. */
int isetintr(INST id, int condition, int value);
/* Suspend and resume handler calls of the whole process; each iintroff needs one iintron. */
int iintroff(void);
int iintron(void);
/* Waits until a handler of any session has run; 0 milliseconds waits without limit. */
int iwaithdlr(long milliseconds);

/* ---- Errors, error handlers and the log ---- */

int igeterrno(void);
/* Null for a number outside 0..255 or without a text. */
const char* igeterrstr(int error);
int ionerror(error_handler handler);
int igetonerror(error_handler* handler);
/* Sets the thread's error number; with call_handler 1 also calls the installed handler. */
void icauseerr(INST id, int error, int call_handler);
/* Predefined handlers: log one line; I_ERROR_EXIT then ends the process with code 1. */
void I_ERROR_EXIT(INST id, int error);
void I_ERROR_NO_EXIT(INST id, int error);
int itrace(int level);
int isetvberrbase(int16_t base);
int igetvberrbase(int16_t* base);
/* Writes one message to the event log under the source "VORN Log". */
int vorn_put_log(const char* text);
int callback_log(const char* text);
int _vorncleanup(void);

/* ---- Interface configuration ---- */

/* The configured logical units above 0, ended by -1; the list belongs to the library. */
int igetlulist(int** list);
/* The configuration of one logical unit, completed by its driver (see vorn_driver.h). */
struct luinfo_record;
int igetluinfo(int unit, struct luinfo_record* record);

/* ---- GPIB, serial, GPIO, VXI, MSIB and LAN ---- */

/* The library passes requests, states and results through; the drivers answer the requests
 * named below. Out-values are written only when the driver answers. */
int igpibsendcmd(INST id, const char* bytes, int length);
int igpibbusstatus(INST id, int request, int* result);
/* The requests of igpibbusstatus. */
enum vorn_gpib_bus_status_request {
    VORN_GPIB_STATUS_REN = 1,
    VORN_GPIB_STATUS_SRQ = 2,
    VORN_GPIB_STATUS_NDAC = 3,
    VORN_GPIB_STATUS_SYSTEM_CONTROLLER = 4,
    VORN_GPIB_STATUS_ACTIVE_CONTROLLER = 5,
    VORN_GPIB_STATUS_TALKER = 6,
    VORN_GPIB_STATUS_LISTENER = 7,
    VORN_GPIB_STATUS_ADDRESS = 8,
    VORN_GPIB_STATUS_LINES = 9
};
int igpibatnctl(INST id, int state);
int igpibrenctl(INST id, int state);
int igpibpassctl(INST id, int bus_address);
int igpibppoll(INST id, int* result);
int igpibppollconfig(INST id, int configuration);
int igpibppollresp(INST id, int response);
int igpibllo(INST id);
int igpibbusaddr(INST id, int bus_address);
int igpibgett1delay(INST id, int* delay);
/* The delay is kept within 350..2400. */
int igpibsett1delay(INST id, int delay);
int igpibpulseifc(INST id);

int iserialctrl(INST id, int request, int value);
int iserialstat(INST id, int request, int* result);
/* The requests of iserialctrl and iserialstat. */
enum vorn_serial_request {
    VORN_SERIAL_BAUD = 1,
    VORN_SERIAL_PARITY = 2,
    VORN_SERIAL_STOP_BITS = 3,
    VORN_SERIAL_DATA_BITS = 4,
    VORN_SERIAL_HANDSHAKE = 5,
    VORN_SERIAL_MODEM_LINES = 6,
    VORN_SERIAL_STATUS = 7,
    VORN_SERIAL_CLEAR = 9,
    VORN_SERIAL_READ_BUFFER_SIZE = 10,
    VORN_SERIAL_DUPLEX = 12,
    VORN_SERIAL_WRITE_BUFFER_SIZE = 13,
    VORN_SERIAL_BYTES_WAITING = 14
};
int iserialmclctrl(INST id, int line, int state);
int iserialmclstat(INST id, int line, int* state);
int iserialbreak(INST id);

int igpioctrl(INST id, int request, int value);
int igpiostat(INST id, int request, int* result);
int igpiosetwidth(INST id, int width);
int igpiogetwidth(INST id, int* width);

/* What ivxirminfo fills in (130 bytes, no padding). */
#pragma pack(push, 1)
typedef struct vxiinfo {
    uint16_t laddr;
    char texts[3][16]; /* NUL-padded */
    uint16_t words[14];
    uint32_t values[8];
    char reserved[20]; /* zero */
} vxiinfo;
#pragma pack(pop)
#ifdef __cplusplus
static_assert(sizeof(vxiinfo) == 130, "vxiinfo layout");
#else
_Static_assert(sizeof(vxiinfo) == 130, "vxiinfo layout");
#endif

int ivxiwaitnormop(INST id);
int ivxitrigon(INST id, int lines);
int ivxitrigoff(INST id, int lines);
/* result carries the request in and the status out. */
int ivxibusstatus(INST id, int request, int* result);
/* The first n (1..256) servant logical addresses, the rest of the n entries -1. */
int ivxiservants(INST id, int n, int* servants);
/* An error response from the device is 17; response and error_response may be null. */
int ivxiws(INST id, uint16_t command, uint16_t* response, uint16_t* error_response);
int ivxitrigroute(INST id, int source, int destination);
int ivxigettrigroute(INST id, int line, int* route);
/* logical_address -1..255. */
int ivxirminfo(INST id, int logical_address, vxiinfo* info);

int imsibeventmask(INST id, int mask);
/* text: at most 122 characters. */
int imsibseterror(INST id, int a, int b, const char* text, int c, int* result);
int imsibclearerror(INST id, int value);
/* area: 768 bytes, six fields of 128. */
int imsibinfo(INST id, int a, int b, char* area);
int imsibmodule(INST id, int a, int b, int* result);
/* reply may be null; reply_count, when given, is always written and counts every byte the
 * device sent, also those that did not fit. */
int imsibcmd(INST id, int command, int first, int second, char* reply, int reply_size,
             int* reply_count);
int imsibsetstb(INST id, int status_byte);

int ilantimeout(INST id, int milliseconds);
int ilangettimeout(INST id, int* milliseconds);

/* ---- Memory mapping, peek and poke, block moves and FIFOs ---- */

/* Null (imap) or 0 (imapx) on failure; the error goes to igeterrno and the handler. */
char* imap(INST id, int map_space, unsigned int first_page, unsigned int page_count,
           char* suggested);
int iunmap(INST id, char* address, int map_space, unsigned int first_page, unsigned int page_count);
uintptr_t imapx(INST id, int map_space, int arg2, int arg3);
int iunmapx(INST id, uintptr_t handle, int map_space, int arg2, int arg3);
int imapinfo(INST id, int map_space, int* windows, int* window_size);
int igetblockmode(INST id, uint16_t* mode);
int iderefptr(INST id, uintptr_t address, uint8_t* value);

/* Plain memory access: no session, no lock, no error report. */
uint8_t ibpeek(const uint8_t* address);
uint16_t iwpeek(const uint16_t* address);
uint32_t ilpeek(const uint32_t* address);
void ibpoke(uint8_t* address, uint8_t value);
void iwpoke(uint16_t* address, uint16_t value);
void ilpoke(uint32_t* address, uint32_t value);

/* Through the driver, or at handle + offset in memory for INST 0 or a driver that declines. */
int ipeekx8(INST id, uintptr_t handle, uintptr_t offset, uint8_t* value);
int ipeekx16(INST id, uintptr_t handle, uintptr_t offset, uint16_t* value);
int ipeekx32(INST id, uintptr_t handle, uintptr_t offset, uint32_t* value);
int ipeekx64(INST id, uintptr_t handle, uintptr_t offset, uint64_t* value);
int ipokex8(INST id, uintptr_t handle, uintptr_t offset, uint8_t value);
int ipokex16(INST id, uintptr_t handle, uintptr_t offset, uint16_t value);
int ipokex32(INST id, uintptr_t handle, uintptr_t offset, uint32_t value);
int ipokex64(INST id, uintptr_t handle, uintptr_t offset, uint32_t low, uint32_t high);

/* Widths in bits (8, 16, 32, 64); an address that does not advance is a FIFO. */
int iblockmovex(INST id, uintptr_t source_handle, uintptr_t source_offset, int source_width,
                int source_advances, uintptr_t destination_handle, uintptr_t destination_offset,
                int destination_width, int destination_advances, unsigned long count, int swap);
int ibblockcopy(INST id, uint8_t* source, uint8_t* destination, unsigned long count);
int iwblockcopy(INST id, uint16_t* source, uint16_t* destination, unsigned long count, int swap);
int ilblockcopy(INST id, uint32_t* source, uint32_t* destination, unsigned long count, int swap);
int ibpushfifo(INST id, uint8_t* source, uint8_t* fifo, unsigned long count);
int iwpushfifo(INST id, uint16_t* source, uint16_t* fifo, unsigned long count, int swap);
int ilpushfifo(INST id, uint32_t* source, uint32_t* fifo, unsigned long count, int swap);
int ibpopfifo(INST id, uint8_t* fifo, uint8_t* destination, unsigned long count);
int iwpopfifo(INST id, uint16_t* fifo, uint16_t* destination, unsigned long count, int swap);
int ilpopfifo(INST id, uint32_t* fifo, uint32_t* destination, unsigned long count, int swap);

/* Reverses the bytes of each element (size 1, 2, 4 or 8) in place; ileswap does nothing. */
int iswap(void* buffer, unsigned long length, int element_size);
int ibeswap(void* buffer, unsigned long length, int element_size);
int ileswap(void* buffer, unsigned long length, int element_size);

#ifdef __cplusplus
}
#endif

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif
