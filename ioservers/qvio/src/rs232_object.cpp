// QVRS232Mess: the serial-port object of qvio. Its port settings live in the record and go to
// every session it opens; reads wait for the serial driver's data-available interrupt and
// writes for its transmit-empty interrupt, each wait bounded and blocking.
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "event_targets.h"
#include "ioservers/reply_reader.h"
#include "io_object.h"
#include "registry.h"
#include "rs232_object.h"
#include "serial_options.h"

namespace qvio {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Drives a serial line through the driver library's function table. open_by_name opens a session,
// hands it the recorded settings and switches on the interrupts, whose signals wake reads and
// writes through the queues in target_. A read goes from read_reply or read_bytes to next_block,
// which waits, takes what the driver holds and says whether more may follow; probe_line finds out
// whether a quiet line hung up. Failures travel as the library's pending error number, so the
// order in which it is read, raised and restored matters.
constexpr int kSerialInterface = 3;
constexpr int kDataAvailable = 16, kLineError = 19, kTransmitEmpty = 20;
// Milliseconds put into data_wait_ by an open and by setting the baud rate.
constexpr LONG kDataWaitAfterOpen = 500;
// A wait without limit blocks in slices of this length.
constexpr std::chrono::milliseconds kUnlimitedSlice{1000};
// How long the start of a read waits on a quiet line before asking whether it hung up.
constexpr std::chrono::milliseconds kHangUpCheck{250};

constexpr IoClass kRs232Class{
    {&CLSID_QVRS232Mess, &IID_IIORS232, kRs232ProgID, u"RS-232 version of IIO for QV libraries.",
     ioservers::kRS232PropertyMap},
    &CLSID_QVRS232Init,
    "ASRL",
    4,
    E_FAIL,
    &Rs232Objects,
    u"Could not Create IRead Object!"};

constexpr char16_t kNoConnection[] = u"Connection has not been established.";

using Deadline = std::optional<Clock::time_point>;

// A wait in milliseconds as a bound: a negative value counts as none.
milliseconds bound(LONG ms) {
    return milliseconds(std::max<LONG>(ms, 0));
}

// Waits for a signal of `queue` until the deadline (none: without limit, in slices).
bool signalled(SignalQueue& queue, const Deadline& deadline) {
    // A wait that ends early goes round again. Without a deadline the loop is left only by a
    // signal.
    for (;;) {
        // Rounded up, so that 0.4 ms left still waits 1 ms instead of spinning with a wait of
        // zero.
        const auto left =
            deadline ? std::chrono::ceil<milliseconds>(*deadline - Clock::now()) : kUnlimitedSlice;
        LONG value = 0;
        // Once the time is used up no wait is made, so a deadline already past gives false even
        // when a signal is queued.
        if (left.count() > 0 && queue.WaitAndDrain(&value, left)) return true;
        if (deadline && Clock::now() >= *deadline) return false;
    }
}

// One serial port behind the IIO and IIORS232 interfaces. The line settings can be changed without
// a session and are then only recorded; with one open the setter calls the driver too and lets
// check() make the result. The port number is the exception: it is refused while a session is
// open.
class Rs232Object : public IoObject<IIORS232, ioservers::kIIORS232Table> {
public:
    Rs232Object() : IoObject(kRs232Class) {}

    // ---- IIO members of a serial line ----------------------------------------------------
    HRESULT do_Clear() override {
        trace(u"Clear() called.\n");
        vorn().iserialctrl(data_.Session, VORN_SERIAL_CLEAR, 1);
        return check(35);
    }
    HRESULT do_Find(BSTR expression, LONG* count, SAFEARRAY** addresses) override;

    // ---- IIORS232 --------------------------------------------------------------------------
    HRESULT do_get_BaudRate(RS232BaudRate* rate) override {
        trace(u"Get BaudRate(Rate=%d) called.\n", int(data_.BaudRate));
        return give(rate, RS232BaudRate(data_.BaudRate));
    }
    HRESULT do_put_BaudRate(RS232BaudRate rate) override {
        trace(u"Set BaudRate(%d) called.\n", int(rate));
        // Kept so that a refusal can be undone: at 9600, a refused 12345 leaves the record at
        // 9600.
        const LONG before = data_.BaudRate;
        data_.BaudRate = rate;
        // Happens without a session as well, and replaces a wait chosen earlier through
        // RS232Control.
        data_wait_ = kDataWaitAfterOpen;
        // A rate the line refused is not the line's rate.
        if (data_.Connected && vorn().iserialctrl(data_.Session, VORN_SERIAL_BAUD, rate) != 0)
            data_.BaudRate = before;
        return check(142, IID_IIORS232);
    }
    HRESULT do_Break() override {
        trace(u"Break() called.\n");
        if (!data_.Connected) return error(kIOError, IID_IIORS232, kNoConnection, 151);
        vorn().iserialbreak(data_.Session);
        return check(151, IID_IIORS232);
    }
    HRESULT do_get_CharacterSize(RS232CharacterSize* size) override {
        trace(u"Get CharacterSize() called.\n");
        return give(size, RS232CharacterSize(data_.CharacterSize));
    }
    HRESULT do_put_CharacterSize(RS232CharacterSize size) override {
        const bool known = size >= 5 && size <= 8;
        if (!data_.Connected) trace(u"Set CharacterSize(Not Connected) called.\n");
        else if (known) trace(u"Set CharacterSize(%d) called.\n", int(size));
        else trace(u"Set CharacterSize(Error) called.\n");
        // The value is recorded whatever it is, but only 5 to 8 reach the driver: a 9 changes the
        // record and not the line.
        data_.CharacterSize = size;
        if (data_.Connected && known)
            vorn().iserialctrl(data_.Session, VORN_SERIAL_DATA_BITS, size);
        return check(143, IID_IIORS232);
    }
    HRESULT do_get_COMPort(SHORT* port) override {
        trace(u"Get COMPort(Port#=%d) called.\n", int(data_.COMPort));
        return give(port, data_.COMPort);
    }
    HRESULT do_put_COMPort(SHORT port) override {
        trace(u"Set COMPort(%d) called.\n", int(port));
        if (data_.Connected)
            return error(kIOError, IID_IIORS232, u"Must close session before changing COM Port.",
                         144);
        data_.COMPort = port;
        return S_OK;
    }
    HRESULT do_DisableInterrupt(IOEventMechanism mechanism, RS232Interrupt, VARIANT) override {
        trace(u"RS232::DisableInterrupt() called.\n");
        // Clears just the bits given: with queued and fired both on, disabling queued leaves fired
        // on. The interrupt and VARIANT arguments play no part.
        if (mechanism & (IO_Event_Queued | IO_Event_Fired))
            target_.interrupt_mechanisms &= ~mechanism;
        else if (mechanism == IO_Event_Off) target_.interrupt_mechanisms = 0;
        else return invalid_mechanism(115);
        return S_OK;
    }
    HRESULT do_DiscardInterrupts() override {
        trace(u"RS232::DiscardInterrupts() called.\n");
        target_.interrupt_queue.Discard();
        return S_OK;
    }
    HRESULT do_get_DTR(VARIANT_BOOL* on) override {
        trace(u"Get DTR() called.\n");
        return line_state(8192, on, kNoConnection, 145);
    }
    HRESULT do_put_DTR(VARIANT_BOOL on) override {
        trace(u"Set DTR() called.\n");
        return set_line(8192, on, 145);
    }
    HRESULT do_get_Duplex(RS232Duplex* duplex) override {
        trace(u"Get Duplex() called.\n");
        return give(duplex, RS232Duplex(data_.Duplex));
    }
    HRESULT do_put_Duplex(RS232Duplex duplex) override {
        const bool known = duplex == RS232_Duplex_Half || duplex == RS232_Duplex_Full;
        if (!data_.Connected) trace(u"Set Duplex(Not Connected) called.\n");
        else if (known)
            trace(duplex == RS232_Duplex_Half ? u"Set Duplex(Half) called.\n"
                                              : u"Set Duplex(Full) called.\n");
        data_.Duplex = duplex;
        if (data_.Connected && known) vorn().iserialctrl(data_.Session, VORN_SERIAL_DUPLEX, duplex);
        return check(146, IID_IIORS232);
    }
    HRESULT do_EnableInterrupt(IOEventMechanism mechanism, RS232Interrupt, VARIANT) override {
        trace(u"RS232::EnableInterrupt() called.\n");
        if (mechanism & (IO_Event_Queued | IO_Event_Fired)) {
            target_.interrupt_mechanisms |= mechanism;
            // Old entries go, so that a later WaitOnInterrupt reports what arrived after the
            // enabling. Enabling a second time empties the queue again.
            if (mechanism & IO_Event_Queued) target_.interrupt_queue.Discard();
        } else if (mechanism == IO_Event_Off) {
            target_.interrupt_mechanisms = 0;
        } else {
            return invalid_mechanism(116);
        }
        return S_OK;
    }
    HRESULT do_get_HandShake(RS232HandShake* handshake) override {
        trace(u"Get HandShake() called.\n");
        return give(handshake, RS232HandShake(data_.HandShake));
    }
    HRESULT do_put_HandShake(RS232HandShake handshake) override {
        static constexpr const char16_t* kLines[] = {
            u"Set HandShake(Off) called.\n", u"Set HandShake(XON_XOFF) called.\n",
            u"Set HandShake(RTS_CTS) called.\n", u"Set HandShake(DTR_DSR) called.\n"};
        const bool known = handshake >= 1 && handshake <= 4;
        if (!data_.Connected) trace(u"Set HandShake(Not Connected) called.\n");
        else trace(known ? kLines[handshake - 1] : u"Set HandShake(Error) called.\n");
        data_.HandShake = handshake;
        // The property counts from 1 and the driver from 0: RTS_CTS is 3 here and is sent as 2.
        if (data_.Connected && known)
            vorn().iserialctrl(data_.Session, VORN_SERIAL_HANDSHAKE, handshake - 1);
        return check(147, IID_IIORS232);
    }
    HRESULT do_ModemStatusLines(RS232ModemStatusLines request, LONG* result) override;
    // Request 1 sets the wait between blocks in milliseconds, request 2 the end flag handed to
    // iwrite; other requests change nothing and succeed. A wait set before an open is lost,
    // because the open puts 500 back.
    HRESULT do_RS232Control(LONG request, LONG value) override {
        trace(u"RS232Control() called.\n");
        if (request == 1 && value < 0)
            return error(kIOError, IID_IIORS232, ioservers::kTimeoutRange, 0);
        if (request == 1) data_wait_ = value;
        else if (request == 2) end_flag_ = value;
        return S_OK;
    }
    HRESULT do_RS232Status(RS232IOStatus request, LONG* result) override;
    HRESULT do_get_Parity(RS232Parity* parity) override {
        trace(u"Get Parity() called.\n");
        return give(parity, RS232Parity(data_.Parity));
    }
    HRESULT do_put_Parity(RS232Parity parity) override {
        static constexpr const char16_t* kLines[] = {u"Set Parity(None) called.\n",
                                                     u"Set Parity(Odd) called.\n",
                                                     u"Set Parity(Even) called.\n"};
        static constexpr int kCodes[] = {0, 2, 1};  // none, odd, even as the driver counts
        const bool known = parity >= 1 && parity <= 3;
        if (!data_.Connected) trace(u"Set Parity(Not Connected) called.\n");
        else trace(known ? kLines[parity - 1] : u"Set Parity(Unknown) called.\n");
        data_.Parity = parity;
        // Odd is property value 2 and takes kCodes[1], so 2 is sent; even is 3 and takes
        // kCodes[2], so 1 is sent.
        if (data_.Connected && known)
            vorn().iserialctrl(data_.Session, VORN_SERIAL_PARITY, kCodes[parity - 1]);
        return check(148, IID_IIORS232);
    }
    HRESULT do_get_RTS(VARIANT_BOOL* on) override {
        trace(u"Get RTS() called.\n");
        return line_state(4096, on, u"Connection has not be established.", 149);
    }
    HRESULT do_put_RTS(VARIANT_BOOL on) override {
        trace(u"Set RTS() called.\n");
        return set_line(4096, on, 149);
    }
    HRESULT do_get_StopBits(RS232StopBits* bits) override {
        trace(u"Get StopBits() called.\n");
        return give(bits, RS232StopBits(data_.StopBits));
    }
    HRESULT do_put_StopBits(RS232StopBits bits) override {
        if (!data_.Connected) trace(u"Set StopBits(Not Connected) called.\n");
        else if (bits == RS232_StopBits_One) trace(u"Set StopBits(One) called.\n");
        else if (bits == RS232_StopBits_Two) trace(u"Set StopBits(Two) called.\n");
        else trace(u"Set StopBits(Unknown?] called.\n");
        data_.StopBits = bits;
        // The driver gets the plain number of bits, 1 or 2; other values stay in the record only.
        if (data_.Connected && (bits == RS232_StopBits_One || bits == RS232_StopBits_Two))
            vorn().iserialctrl(data_.Session, VORN_SERIAL_STOP_BITS,
                               bits == RS232_StopBits_One ? 1 : 2);
        return check(150, IID_IIORS232);
    }
    HRESULT do_WaitOnInterrupt(LONG timeout, RS232Interrupt* interrupt,
                               VARIANT* secondary) override;

protected:
    HRESULT set_up() override {
        // Set ahead of the base class's set-up, which thus finds the line feed already in the
        // record.
        data_.WriteTerminator = 10;
        return IoObject::set_up();
    }
    INST open_by_name(const std::string& name) override;
    bool read_reply(IRead* made) override;
    size_t read_bytes(char* out, size_t wanted, size_t room) override;
    void write_bytes(const std::vector<char>& bytes) override;

private:
    HRESULT invalid_mechanism(DWORD help) {
        return error(kIOError, IID_IIO, u"Invalid Interrupt Event Mechanism", help);
    }
    // Serves DTR and RTS, which differ in line number, refusal text and help number. Only a state
    // of exactly 1 is reported as VARIANT_TRUE.
    HRESULT line_state(int line, VARIANT_BOOL* on, const char16_t* refusal, DWORD help) {
        if (!on) return E_POINTER;
        if (!data_.Connected) return error(kIOError, IID_IIORS232, refusal, help);
        int state = 0;
        vorn().iserialmclstat(data_.Session, line, &state);
        *on = state == 1 ? VARIANT_TRUE : VARIANT_FALSE;
        return check(help, IID_IIORS232);
    }
    HRESULT set_line(int line, VARIANT_BOOL on, DWORD help) {
        if (!data_.Connected) return error(kIOError, IID_IIORS232, kNoConnection, help);
        // VARIANT_TRUE is -1; any other value, 1 included, switches the line off.
        vorn().iserialmclctrl(data_.Session, line, on == VARIANT_TRUE ? 1 : 0);
        return check(help, IID_IIORS232);
    }
    // Received bytes the driver holds; 0 when the call fails (its error stays pending).
    unsigned long bytes_waiting() {
        int count = 0;
        // A negative count becomes 0, since as an unsigned long it would look like a huge number
        // of bytes.
        return vorn().iserialstat(data_.Session, VORN_SERIAL_BYTES_WAITING, &count) == 0 &&
                       count > 0
                   ? count
                   : 0;
    }
    // Waits until bytes wait or the time passes (none: without limit). A signal that finds
    // nothing waiting (one left by bytes already read) waits on for the rest of the time:
    // nothing spins.
    bool wait_for_data(Deadline deadline) {
        for (;;) {
            // The driver is asked before any waiting, because the signal of bytes that came
            // earlier may already have been drained.
            if (bytes_waiting() > 0) return true;
            // Asking once more at the deadline still finds bytes whose signal was missed.
            if (!signalled(target_.data_available, deadline)) return bytes_waiting() > 0;
        }
    }
    bool wait_for_data(LONG ms) { return wait_for_data(Clock::now() + bound(ms)); }
    // The start of a read, with a read terminator or without: up to Timeout (0: no limit) for
    // data, nothing when data waits (the quiet-gap wait between blocks is no reply's start). A
    // hang-up sends no signal, so a quiet line is asked after each slice; at the deadline the
    // library's time-out is recorded unless the line hung up.
    std::optional<ioservers::ReplyBlock> first_wait(char* into) {
        const Deadline deadline = ioservers::read_deadline(data_.Timeout);
        // The error number on entry is the yardstick: if a probe leaves a different one, the line
        // has failed.
        const int pending = vorn().igeterrno();
        for (;;) {
            Deadline slice = Clock::now() + kHangUpCheck;
            // The last slice is cut to the deadline: with a Timeout of 600 ms the line is asked
            // after about 250, 500 and 600 ms.
            if (deadline && *deadline < *slice) slice = deadline;
            if (wait_for_data(slice)) return std::nullopt;
            const bool passed = deadline && Clock::now() >= *deadline;
            // Has to be raised before the probe: a line that is merely quiet gets this time-out
            // back, a byte that still arrives clears it, and a hang-up puts its own error in its
            // place.
            if (passed) vorn().icauseerr(data_.Session, kLibraryTimeout, 0);
            const ioservers::ReplyBlock probed = probe_line(into);
            // Left when the time is up, the probe brought a byte, or the error number changed.
            // Otherwise the line is just quiet and the next slice begins.
            if (passed || probed.count > 0 || vorn().igeterrno() != pending) return probed;
        }
    }
    // One block of a reply: the first or a later wait, then what waits, at most `room`
    // bytes. It ends at the read terminator, a failure, or a wait that passes with nothing
    // waiting; a line that went quiet is asked whether it hung up.
    ioservers::ReplyBlock next_block(char* into, size_t room, bool first, size_t total);
    // A hang-up shows only to a read: one byte asked for with the shortest time-out, so the
    // call that met the hang-up fails with it. A byte that came after all is the reply's.
    ioservers::ReplyBlock probe_line(char* into);
    // Reads through next_block into `out` until `wanted` bytes, the reply's end or Timeout.
    size_t read_into(char* out, size_t wanted);
    // No data at all is the library's time-out, unless a failure is already pending.
    void no_data() {
        if (vorn().igeterrno() == I_ERR_NO_ERROR)
            vorn().icauseerr(data_.Session, kLibraryTimeout, 0);
    }

    // The 75 lasts only until an open or a baud rate setting puts in 500. Being atomic, it can
    // change while a read is under way; a wait already running keeps its bound and the next one
    // takes the new value.
    std::atomic<LONG> data_wait_{75};  // ms a read waits for more data between blocks
};

// `total` is what the reply held before this block. The first block may wait for the whole
// Timeout, a later one only for data_wait_.
ioservers::ReplyBlock Rs232Object::next_block(char* into, size_t room, bool first, size_t total) {
    if (first && bytes_waiting() == 0) {
        // A value means the wait itself settled the block, with a probed byte, a time-out or a
        // failure. Without one, bytes are there to be read below.
        if (const auto ended = first_wait(into)) return *ended;
    } else if (!first && !wait_for_data(data_wait_)) {
        // A gap longer than data_wait_ ends the reply here, unless the probe catches a late byte
        // and reading goes on.
        return probe_line(into);
    }
    // Asking for no more than the driver holds keeps iread from waiting for bytes still to come:
    // with 12 waiting and room for 100, it reads 12.
    const size_t count = std::min<size_t>(bytes_waiting(), room);
    if (count == 0) return {0, true};  // the next wait tells whether more comes
    int reason = 0;
    unsigned long n = 0;
    const int rc = vorn().iread(data_.Session, into, count, &reason, &n);
    // Once the reply has any bytes, a time-out is its end and not an error, so it is cleared; with
    // none at all it stays pending.
    if (rc == kLibraryTimeout && total + n > 0) vorn().icauseerr(data_.Session, I_ERR_NO_ERROR, 0);
    // The bit of value 2 in `reason` marks the read terminator, after which no further block is
    // asked for.
    return {n, rc == 0 && !(reason & 2)};
}

ioservers::ReplyBlock Rs232Object::probe_line(char* into) {
    const int pending = vorn().igeterrno();
    // This changes the session itself, so the object's own Timeout must be put back right after
    // the read, whatever its outcome.
    vorn().itimeout(data_.Session, 1);
    int reason = 0;
    unsigned long n = 0;
    const int rc = vorn().iread(data_.Session, into, 1, &reason, &n);
    vorn().itimeout(data_.Session, data_.Timeout);
    // The probe's own time-out must not pass for the reply's failure, so the number found on entry
    // returns, be it no error or the time-out raised by first_wait. Any other failure is left
    // pending, which is how a hang-up gets reported.
    if (rc == kLibraryTimeout) vorn().icauseerr(data_.Session, pending, 0);  // only quiet
    else if (rc == 0 && n > 0 && pending == kLibraryTimeout)
        vorn().icauseerr(data_.Session, I_ERR_NO_ERROR, 0);
    // No byte ends the reply; a caught byte lets it go on, unless it was the terminator.
    return {n, rc == 0 && n > 0 && !(reason & 2)};
}

size_t Rs232Object::read_into(char* out, size_t wanted) {
    // One deadline covers the whole read, so a line that keeps trickling bytes still ends at
    // Timeout, if there is one. It is tested after a block is counted, so nothing received is
    // lost.
    const auto deadline = ioservers::read_deadline(data_.Timeout);
    size_t total = 0;
    bool first = true;
    for (bool more = true; more && total < wanted;) {
        const ioservers::ReplyBlock got =
            next_block(out + total, wanted - total, std::exchange(first, false), total);
        total += got.count;
        more = got.more && !(deadline && Clock::now() >= *deadline);
    }
    return total;
}

bool Rs232Object::read_reply(IRead* made) {
    // A BufferSize of 0, 1 or less still gives blocks of 2 bytes.
    const size_t block = size_t(std::max<LONG>(data_.BufferSize, 2));
    bool first = true;
    size_t total = 0;
    ioservers::Reply reply = ioservers::read_reply(
        block, ioservers::read_deadline(data_.Timeout), [&](char* into, size_t room) {
            // exchange makes `first` true for a single call: only the start of the reply gets the
            // long wait.
            const ioservers::ReplyBlock got =
                next_block(into, room, std::exchange(first, false), total);
            total += got.count;
            return got;
        });
    // The reader keeps this deadline itself and the driver library knows nothing of it, so the
    // time-out is entered as the pending error here.
    if (reply.timed_out()) vorn().icauseerr(data_.Session, kLibraryTimeout, 0);
    if (reply.size() == 0) {
        // An empty reply leaves `made` without a buffer and still returns true; the failure is
        // carried by the pending error alone.
        no_data();
        return true;
    }
    // Taken before release(), after which the reply no longer owns the bytes it would be asked
    // about.
    const LONG size = LONG(reply.size());
    return SUCCEEDED(made->SetBuffer(reply.release(), size));
}

size_t Rs232Object::read_bytes(char* out, size_t wanted, size_t room) {
    wanted = std::min(wanted, room);
    if (wanted == 0) {  // no room: nothing to wait for
        if (room > 0) out[0] = 0;
        return 0;
    }
    // When 10 are wanted, 4 received bytes give a zero in out[4] and a return of 5; all 10 give no
    // zero; none gives a zero in out[0] and a return of 0. The added zero fits, because count is
    // below wanted and wanted is at most room.
    size_t count = read_into(out, wanted);
    if (count == 0) no_data();
    // A short read is ended by a zero, counted; nothing at all is a zero, not counted.
    if (count == 0 && room > 0) out[0] = 0;
    else if (count > 0 && count < wanted) out[count++] = 0;
    return count;
}

void Rs232Object::write_bytes(const std::vector<char>& bytes) {
    LONG ignored = 0;
    // Left in the queue, an old signal would end the wait below at once, before the new bytes had
    // gone out.
    target_.transmit_empty.WaitAndDrain(&ignored, milliseconds(0));  // one left by an earlier write
    unsigned long written = 0;
    // Only a successful write of at least one byte is waited for: a failed one has its error
    // already, and an empty one gives the line nothing to drain.
    const int rc = vorn().iwrite(data_.Session, bytes.data(), bytes.size(), end_flag_, &written);
    // The line must drain within Timeout; the bytes are with the driver either way.
    if (rc == 0 && !bytes.empty() &&
        !signalled(target_.transmit_empty, ioservers::read_deadline(data_.Timeout)))
        vorn().icauseerr(data_.Session, kLibraryTimeout, 0);
}

HRESULT Rs232Object::do_ModemStatusLines(RS232ModemStatusLines request, LONG* result) {
    trace(u"ModemStatusLines() called.\n");
    if (!result) return E_POINTER;
    if (!data_.Connected) return error(kIOError, IID_IIORS232, kNoConnection, 154);
    *result = 0;
    int lines = 0;
    if (vorn().iserialstat(data_.Session, VORN_SERIAL_MODEM_LINES, &lines) == 0) {
        // Exactly one bit may be set: 16 & 15 is 0 and passes, 6 & 5 is 4 and is refused. The test
        // follows the driver call, so a driver failure is reported ahead of an unknown request.
        const bool known = request > 0 && request <= 128 && (request & (request - 1)) == 0;
        if (!known)
            return error(kIOError, IID_IIORS232, u"Unknown RS232 Modem Status Line request.", 27);
        *result = (lines & request) ? 1 : 0;
    }
    return check(154, IID_IIORS232);
}

HRESULT Rs232Object::do_RS232Status(RS232IOStatus request, LONG* result) {
    trace(u"RS232Status() called.\n");
    if (!result) return E_POINTER;
    if (!data_.Connected) return error(kIOError, IID_IIORS232, kNoConnection, 108);
    int value = 0;
    // This request yields a number of bytes; the single-bit requests from 2 to 32 yield 0 or 1.
    if (request == RS232_IOStatus_DataAvailable) {
        if (vorn().iserialstat(data_.Session, VORN_SERIAL_BYTES_WAITING, &value) == 0)
            *result = value;
    } else if (request >= 2 && request <= 32 && (request & (request - 1)) == 0) {
        if (vorn().iserialstat(data_.Session, VORN_SERIAL_STATUS, &value) == 0)
            *result = (value & request) ? 1 : 0;
    } else {
        return error(E_INVALIDARG, IID_IIORS232, u"Unknown RS232 Status Type for request.", 108);
    }
    return check(108, IID_IIORS232);
}

HRESULT Rs232Object::do_WaitOnInterrupt(LONG timeout, RS232Interrupt* interrupt,
                                        VARIANT* secondary) {
    trace(u"RS232::WaitOnInterrupt() called.\n");
    if (!interrupt || !secondary) return E_POINTER;
    if (timeout < kWaitWithoutLimit)
        return error(kIOError, IID_IIO, ioservers::kWaitTimeoutRange, 127);
    // Without the queued mechanism the call is refused at once instead of being left to wait.
    // Firing alone is not enough.
    if (!(target_.interrupt_mechanisms & IO_Event_Queued))
        return error(kIOError, IID_IIO,
                     u"Interrupt EventMecahnism IO_Event_Qeued has not been enabled.", 127);
    LONG reason = 0, value = 0;
    // Neither output is written unless an entry was popped.
    if (!target_.interrupt_queue.Pop(&reason, &value, timeout))
        return error(kTimeoutError, IID_IIOGPIB, u"No Interrpt's detected, timeout occurred!", 127);
    *interrupt = RS232Interrupt(reason);
    // [out]: written, never read, so a client's uninitialised VARIANT is never freed.
    secondary->vt = VT_I4;
    secondary->lVal = value;
    return S_OK;
}

INST Rs232Object::open_by_name(const std::string& name) {
    const VornEntries& v = vorn();
    // Options in the name go into data_, and what is left is the name the library opens.
    const std::string library_name = ParseSerialOptions(name, data_);
    INST session = v.iopen(library_name.c_str());
    // open_configured is the second try, for a name the library would not open directly.
    if (session != 0) data_.set_interface_name(library_name);
    else session = open_configured(library_name);
    if (session == 0) return 0;
    v.igetintftype(session, &data_.InterfaceType);
    if (data_.InterfaceType != kSerialInterface) {
        // The error is raised while the session still exists, hence before iclose. The caller sees
        // the failure as a session of 0.
        v.icauseerr(session, kInvalidAddress, 0);
        v.iclose(session);
        return 0;
    }
    ApplySerialOptions(data_, session);
    data_wait_ = kDataWaitAfterOpen;
    v.iserialctrl(session, VORN_SERIAL_READ_BUFFER_SIZE, 512);
    v.iserialctrl(session, VORN_SERIAL_WRITE_BUFFER_SIZE, 2048);
    // The pointer is stored as an IIORS232 one, so whoever fetches it must turn it back into that
    // same type.
    v.isetdata(session, static_cast<IIORS232*>(this));
    // The order matters: the target is bound before the handlers go in, and the interrupts are
    // enabled last, so that the first one finds both in place.
    Rs232Objects().Bind(&target_, session);
    KeepHandlersLoaded();
    v.ionintr(session, &Rs232InterruptHandler);
    v.ionsrq(session, &Rs232SrqHandler);
    v.isetintr(session, kDataAvailable, 1);
    v.isetintr(session, kTransmitEmpty, 1);
    v.isetintr(session, kLineError, 2);
    return session;
}

// Matches the expression against the interface names data_ supplies; no port is opened, and an
// open session does not stand in the way.
HRESULT Rs232Object::do_Find(BSTR expression, LONG* count, SAFEARRAY** addresses) {
    if (!count || !addresses) return E_POINTER;
    *count = 0;
    const std::string text = com::latin1_from_bstr(expression);
    const char* value_name = text.rfind("ASRL", 0) == 0  ? "VISAName"
                             : text.rfind("COM", 0) == 0 ? "Name"
                                                         : nullptr;
    if (!value_name) return S_OK;
    size_t prefix = value_name[0] == 'V' ? 4 : 3;
    // At most one digit joins the prefix: "COM" keeps names beginning with COM, "COM3" those
    // beginning with COM3. The comparison is case-sensitive.
    if (prefix < text.size() && std::isdigit(static_cast<unsigned char>(text[prefix]))) ++prefix;
    std::vector<std::string> found;
    for (const std::string& name : data_.InterfaceValues(value_name))
        if (name.compare(0, prefix, text, 0, prefix) == 0) found.push_back(name);
    // No match is a success with a count of 0, and `addresses` stays as the caller left it.
    if (found.empty()) return S_OK;
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, ULONG(found.size()));
    if (!array) throw std::bad_alloc();
    HRESULT hr = S_OK;
    for (LONG i = 0; i < LONG(found.size()); ++i) {
        com::Bstr item = com::Bstr::latin1(found[size_t(i)]);
        hr = SafeArrayPutElement(array, &i, item.get());
    }
    *count = LONG(found.size());
    *addresses = array;
    return hr;
}

}  // namespace

// The way in from outside: the class itself sits in the unnamed namespace and cannot be named by
// other sources.
IClassFactory* rs232_factory() {
    return com::ClassFactory<Rs232Object>::instance();
}

}  // namespace qvio
