/* A stand-in GPIB library: the 28 names the server binds, without the per-thread status
 * calls. Every call fails with ERR and error 16 in the process-wide variables, so a test sees
 * whether its caller fell back to them. STUB_OMIT_* leaves one name out. */
#include "gpib32.h"

int user_ibsta = 0;
#ifndef STUB_OMIT_IBERR
int user_iberr = 0;
#define STUB_IBERR user_iberr
#else
static int stub_iberr = 0;
#define STUB_IBERR stub_iberr
#endif
int user_ibcnt = 0;

#define STUB_FAIL          \
    do {                   \
        STUB_IBERR = ESRQ; \
        user_ibcnt = 0;    \
        user_ibsta = ERR;  \
    } while (0)

#define STUB_CALL(name, params) \
    int name params {           \
        STUB_FAIL;              \
        return ERR;             \
    }

STUB_CALL(ibask, (int ud, int option, int* value))
STUB_CALL(ibclr, (int ud))
STUB_CALL(ibcmd, (int ud, const void* commands, long count))
STUB_CALL(ibconfig, (int ud, int option, int value))
STUB_CALL(ibeot, (int ud, int eot))
STUB_CALL(iblines, (int ud, short* lines))
STUB_CALL(ibln, (int ud, int pad, int sad, short* listen))
STUB_CALL(ibloc, (int ud))
STUB_CALL(ibonl, (int ud, int online))
STUB_CALL(ibrd, (int ud, void* buffer, long count))
STUB_CALL(ibrsp, (int ud, char* status_byte))
STUB_CALL(ibsic, (int ud))
STUB_CALL(ibsre, (int ud, int remote_enable))
STUB_CALL(ibtmo, (int ud, int tmo))
STUB_CALL(ibtrg, (int ud))
STUB_CALL(ibwait, (int ud, int mask))
STUB_CALL(ibwrt, (int ud, const void* buffer, long count))

/* Opens answer a descriptor, so a test can reach the calls above through the record. */
int ibdev(int board, int pad, int sad, int tmo, int eot, int eos) {
    user_ibsta = 0;
    return 32;
}
int ibfindA(const char* name) {
    user_ibsta = 0;
    return 32;
}

void FindLstn(int board, const Addr4882_t* pads, Addr4882_t* results, int limit) {
    STUB_FAIL;
}
void PassControl(int board, Addr4882_t address) {
    STUB_FAIL;
}
void Receive(int board, Addr4882_t address, void* buffer, long count, int termination) {
    STUB_FAIL;
}
void SendIFC(int board) {
    STUB_FAIL;
}
void Trigger(int board, Addr4882_t address) {
    STUB_FAIL;
}
#ifndef STUB_OMIT_TRIGGERLIST
void TriggerList(int board, const Addr4882_t* addresses) {
    STUB_FAIL;
}
#endif
