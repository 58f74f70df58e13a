/* The GPIB library (libgpib32.so): the classic 488.2 C interface over the simulated bus.
 *
 * Callers load the library at run time (see gpib_client.h) and bind these names with dlsym,
 * so the same code can run over any library that offers this interface.
 *
 * Every call sets the status word (its return value, and user_ibsta); the error number
 * (user_iberr) only when ERR is set; the count (user_ibcnt) with the bytes moved. The three
 * variables are process-wide and stored atomically; read them with an atomic load (for
 * example __atomic_load_n(p, __ATOMIC_RELAXED)). ThreadIbsta, ThreadIberr, ThreadIbcnt and
 * ThreadIbcntl give the calling thread's own values, which other threads cannot overwrite.
 *
 * Unit descriptors: 0..9 are boards GPIB0..GPIB9; ibdev and ibfindA make device descriptors.
 * A board-level call given a device descriptor acts on that device's board.
 */
#ifndef GPIB32_H
#define GPIB32_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define GPIB_API __attribute__((visibility("default")))
#else
#define GPIB_API
#endif

/* Status word bits. */
#define ERR 0x8000  /* the call failed; iberr holds the reason */
#define TIMO 0x4000 /* time limit exceeded */
#define END 0x2000  /* END or EOS ended the read */
#define SRQI 0x1000 /* SRQ is asserted (board) */
#define RQS 0x0800  /* the device requests service (device) */
#define CMPL 0x0100 /* I/O completed */
#define LOK 0x0080  /* lockout */
#define REM 0x0040  /* remote */
#define CIC 0x0020  /* the board is controller in charge */
#define ATN 0x0010  /* ATN is asserted */
#define TACS 0x0008 /* the board is addressed to talk */
#define LACS 0x0004 /* the board is addressed to listen */
#define DTAS 0x0002 /* device trigger state */
#define DCAS 0x0001 /* device clear state */

/* Error numbers (iberr, valid only with ERR). */
#define EDVR 0 /* unknown or freed descriptor, or a system error */
#define ECIC 1 /* the board must be controller in charge */
#define ENOL 2 /* no listeners */
#define EADR 3 /* the board is not addressed correctly */
#define EARG 4 /* invalid argument */
#define ESAC 5 /* the board must be system controller */
#define EABO 6 /* I/O aborted: time-out */
#define ENEB 7 /* no such board */
#define EDMA 8
#define EOIP 10 /* asynchronous I/O in progress */
#define ECAP 11 /* no capability for the operation */
#define EFSO 12
#define EBUS 14 /* bus error */
#define ESTB 15 /* serial poll status byte queue overflow */
#define ESRQ 16 /* SRQ stuck on */
#define ETAB 20 /* table problem: more listeners found than the list holds */

/* Time-out codes (ibtmo, ibdev, IbcTMO). */
#define TNONE 0
#define T10us 1
#define T30us 2
#define T100us 3
#define T300us 4
#define T1ms 5
#define T3ms 6
#define T10ms 7
#define T30ms 8
#define T100ms 9
#define T300ms 10
#define T1s 11
#define T3s 12
#define T10s 13
#define T30s 14
#define T100s 15
#define T300s 16
#define T1000s 17

/* End-of-string modes (ibeos, the high byte; the low byte is the character). */
#define REOS 0x0400 /* a read ends on the EOS character */
#define XEOS 0x0800 /* a write sends END with the EOS character */
#define BIN 0x1000  /* compare all 8 bits of the EOS character (else 7) */

/* Secondary address values of ibln and FindLstn. */
#define NO_SAD 0
#define ALL_SAD -1

/* ibask and ibconfig options. */
#define IbcPAD 0x0001
#define IbcSAD 0x0002
#define IbcTMO 0x0003
#define IbcEOT 0x0004
#define IbcPPC 0x0005
#define IbcAUTOPOLL 0x0007
#define IbcSC 0x000A
#define IbcSRE 0x000B
#define IbcEOSrd 0x000C
#define IbcEOSwrt 0x000D
#define IbcEOScmp 0x000E
#define IbcEOSchar 0x000F
#define IbcTIMING 0x0011
#define IbaPAD IbcPAD
#define IbaSAD IbcSAD
#define IbaTMO IbcTMO
#define IbaEOT IbcEOT
#define IbaPPC IbcPPC
#define IbaAUTOPOLL IbcAUTOPOLL
#define IbaSC IbcSC
#define IbaSRE IbcSRE
#define IbaEOSrd IbcEOSrd
#define IbaEOSwrt IbcEOSwrt
#define IbaEOScmp IbcEOScmp
#define IbaEOSchar IbcEOSchar
#define IbaTIMING IbcTIMING
#define IbaBNA 0x0200 /* board index of a device descriptor */

/* Bus lines of iblines: the low byte says which lines are reported, the high byte their state. */
#define ValidEOI 0x0080
#define ValidATN 0x0040
#define ValidSRQ 0x0020
#define ValidREN 0x0010
#define ValidIFC 0x0008
#define ValidNRFD 0x0004
#define ValidNDAC 0x0002
#define ValidDAV 0x0001
#define BusEOI 0x8000
#define BusATN 0x4000
#define BusSRQ 0x2000
#define BusREN 0x1000
#define BusIFC 0x0800
#define BusNRFD 0x0400
#define BusNDAC 0x0200
#define BusDAV 0x0100

/* Addresses of the 488.2 routines: primary address in the low byte, secondary (0x60..0x7E,
 * or 0 for none) in the high byte; NOADDR ends a list. */
typedef unsigned short Addr4882_t;
#define NOADDR ((Addr4882_t)0xFFFF)
#define MakeAddr(pad, sad) ((Addr4882_t)(((pad)&0xFF) | (((sad)&0xFF) << 8)))
#define GetPAD(a) ((a)&0xFF)
#define GetSAD(a) (((a) >> 8) & 0xFF)
#define STOPend 0x0100 /* Receive: stop on END only */

GPIB_API extern int user_ibsta;
GPIB_API extern int user_iberr;
GPIB_API extern int user_ibcnt;
/* The same status under the short names some users bind, with the count also as a long;
 * they always hold what the user_ names hold. */
GPIB_API extern int ibsta;
GPIB_API extern int iberr;
GPIB_API extern int ibcnt;
GPIB_API extern long ibcntl;

GPIB_API int ThreadIbsta(void);
GPIB_API int ThreadIberr(void);
GPIB_API int ThreadIbcnt(void);
GPIB_API long ThreadIbcntl(void);

GPIB_API int ibask(int ud, int option, int* value);
GPIB_API int ibcac(int ud, int synchronous);
GPIB_API int ibclr(int ud);
GPIB_API int ibcmd(int ud, const void* commands, long count);
/* Asynchronous forms of ibcmd, ibrd and ibwrt: they start the transfer and return at once with
 * CMPL clear. ibwait with CMPL in its mask waits for the end and reports the transfer (END,
 * TIMO, ERR with its error number, the count); ibstop ends it early (ERR, EABO, the count so
 * far); ibonl ends it too. Meanwhile other transfers on the descriptor fail with EOIP. The
 * read buffer must stay valid until the end; what is written is copied at the start. */
GPIB_API int ibcmda(int ud, const void* commands, long count);
GPIB_API int ibconfig(int ud, int option, int value);
GPIB_API int ibdev(int board, int pad, int sad, int tmo, int eot, int eos);
GPIB_API int ibeos(int ud, int eos);
GPIB_API int ibeot(int ud, int eot);
GPIB_API int ibfindA(const char* name);
/* The same as ibfindA (the name clients bind without the A). */
GPIB_API int ibfind(const char* name);
GPIB_API int ibgts(int ud, int shadow_handshake);
GPIB_API int iblines(int ud, short* lines);
GPIB_API int ibln(int ud, int pad, int sad, short* listen);
GPIB_API int ibloc(int ud);
GPIB_API int ibonl(int ud, int online);
GPIB_API int ibpad(int ud, int pad);
GPIB_API int ibpct(int ud);
GPIB_API int ibppc(int ud, int configuration);
GPIB_API int ibrd(int ud, void* buffer, long count);
GPIB_API int ibrda(int ud, void* buffer, long count);
GPIB_API int ibrpp(int ud, char* response);
GPIB_API int ibrsp(int ud, char* status_byte);
GPIB_API int ibsad(int ud, int sad);
GPIB_API int ibsic(int ud);
GPIB_API int ibsre(int ud, int remote_enable);
/* Serial poll bytes queued for a device by automatic serial polling: the bus polls only when
 * asked (ibrsp), so always 0. */
GPIB_API int ibspb(int ud, short* count);
/* Ends a read or serial poll in progress on the descriptor (a board: any on it), or its
 * asynchronous transfer, with EABO; ibstop itself then reports ERR with EABO (and, for an
 * asynchronous transfer, the count it moved), and succeeds when nothing was in progress. */
GPIB_API int ibstop(int ud);
GPIB_API int ibtmo(int ud, int tmo);
GPIB_API int ibtrg(int ud);
GPIB_API int ibwait(int ud, int mask);
GPIB_API int ibwrt(int ud, const void* buffer, long count);
GPIB_API int ibwrta(int ud, const void* buffer, long count);
/* The version of the interface this library offers, as text ("2.1"); the text is static. */
GPIB_API void ibvers(char** version);

GPIB_API void FindLstn(int board, const Addr4882_t* pads, Addr4882_t* results, int limit);
GPIB_API void PassControl(int board, Addr4882_t address);
GPIB_API void Receive(int board, Addr4882_t address, void* buffer, long count, int termination);
GPIB_API void SendIFC(int board);
GPIB_API void Trigger(int board, Addr4882_t address);
GPIB_API void TriggerList(int board, const Addr4882_t* addresses);

#ifdef __cplusplus
}
#endif

#endif
