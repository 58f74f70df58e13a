/* Test control of the simulated GPIB bus inside libgpib32.so.
 *
 * For tests and tools only; the system itself never binds these names. Addresses: board
 * index, primary address 0..30, secondary address 0..30 or -1 for none.
 */
#ifndef GPIB_SIM_H
#define GPIB_SIM_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define GPIB_SIM_API __attribute__((visibility("default")))
#else
#define GPIB_SIM_API
#endif

/* Replaces the whole bus with the one the configuration file describes (null: the file named
 * by VORN_GPIB_CONFIG, else the bare default bus). Every descriptor becomes invalid and blocked
 * calls return. 0 on success; -1 with the reason in GpibSimConfigError. */
GPIB_SIM_API int GpibSimLoadConfig(const char* path);
/* The reason the last configuration load failed, or "" (valid until the next load). */
GPIB_SIM_API const char* GpibSimConfigError(void);

/* Sets a device's serial-poll status byte; bit 0x40 set means it requests service.
 * 0 on success, -1 when there is no such device or its kind keeps its own status byte. */
GPIB_SIM_API int GpibSimSetStatusByte(int board, int pad, int sad, int status_byte);
/* Makes a device request service with the given status byte (bit 0x40 is added). */
GPIB_SIM_API int GpibSimRequestService(int board, int pad, int sad, int status_byte);

/* One scripting line for an instrument model hosted on the bus ("srq 0", "probe 3",
 * "delay 200", "mute on", ...; sim/README.md lists them). Copies the model's answer ("OK", a
 * value or "ERROR: ...", NUL-terminated, cut to size - 1) and returns its full length; -1 when
 * there is no such device or it hosts no model, or command is null. */
GPIB_SIM_API long GpibSimControl(int board, int pad, int sad, const char* command, char* reply,
                                 long size);

/* What the bus knows of a device. */
typedef struct GpibSimDeviceState {
    int remote;   /* remote state (REN and addressed to listen) */
    int lockout;  /* local lockout */
    int triggers; /* GET received */
    int clears;   /* SDC or DCL received */
    int messages; /* complete messages received */
} GpibSimDeviceState;
GPIB_SIM_API int GpibSimGetDeviceState(int board, int pad, int sad, GpibSimDeviceState* state);

/* The bus log of a board: one line per command byte ("UNL", "MTA0", "MLA22", "MSA3", "GET",
 * "SDC", "DCL", "LLO", "GTL", "SPE", "SPD", "TCT", "PPC", "PPE 0x68", "PPD", "PPU", "UNT",
 * "CMD 0x1f" for others), one per data transfer ("DATA \"text\"" with " END" when the last
 * byte carried END; bytes outside printable ASCII as \n, \r, \t or \xNN; of a transfer over
 * 4096 bytes the first 4096, then "... (N bytes)"), and "IFC",
 * "REN 1", "REN 0", "IDY" for the line events. Copies the log as text (lines ended by "\n",
 * NUL-terminated, cut to size - 1) and returns its full length; -1 for an unknown board.
 * The log keeps the last 4096 lines. */
GPIB_SIM_API long GpibSimReadLog(int board, char* buffer, long size);
GPIB_SIM_API void GpibSimClearLog(int board);

/* The next library call (from any thread) does nothing and fails with ERR and this error
 * number; a negative number cancels. */
GPIB_SIM_API void GpibSimFailNextCall(int error);

#ifdef __cplusplus
}
#endif

#endif
