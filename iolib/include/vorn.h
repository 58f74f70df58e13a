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
 * name configured under Devices. 0 on failure. */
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

/* ---- SRQ, interrupts and handlers ---- */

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

/* ---- Memory mapping, peek and poke, block moves and FIFOs ---- */

#ifdef __cplusplus
}
#endif

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif
