// Find: the GPIB object's search of one board, or of boards 0 to 9, for listening devices.
#include <cctype>
#include <new>
#include <string>

#include "gpib_bus.h"

namespace qvio {

namespace {

// Looks for devices on GPIB boards and returns their addresses as an array of strings. For each
// board, Find opens a session through the object's own Connect, lets ScanBoard fill the found_
// list and closes the session again. ScanBoard first asks whether anybody holds the NDAC line,
// then has ProbeListener try the primary addresses one by one, and AddFoundAddress turns a hit
// into text. The caller's count doubles as the next index in found_, so it runs on from board to
// board.
constexpr HRESULT kBadExpression = hresult(0x80040503);
constexpr int kLineNdac = 0x02;  // of the bus-line word
constexpr int kMaxAddress = 30;
constexpr int kBoards = 10;
constexpr LONG kAllBoardsTimeout = 10000;

bool starts_with_gpib(const std::string& text) {
    static constexpr char kBus[] = "GPIB";
    if (text.size() < 4) return false;
    for (int i = 0; i < 4; ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != kBus[i]) return false;
    return true;
}

}  // namespace

HRESULT GpibBus::Find(BSTR expression, LONG* count, SAFEARRAY** addresses) {
    const com::Bstr given(ioservers::bstr_view(expression));
    trace(u"Find(\"%s\") called.\n", ioservers::shown_text(given.view()).c_str());
    if (!count || !addresses) return E_POINTER;
    *count = 0;
    if (data_.Connected)
        return error(kIOError, IID_IIO,
                     u"Must close the session before object can be used for Find().", 107);
    const std::string text = given.latin1();
    if (!starts_with_gpib(text)) return S_OK;
    // A bare "GPIB" leaves this 0, which is neither a digit nor a star, so it is refused below as
    // a bad expression.
    const char fifth = text.size() > 4 ? text[4] : 0;
    std::u16string shortage;
    auto search = [&](const std::string& board, bool all) {
        com::Variant name = com::Variant::text(std::u16string(board.begin(), board.end()));
        if (!shortage.empty()) return;
        if (FAILED(self_->Connect(name))) {
            // Wanting resources is not a board without listeners: the search fails with it.
            if (data_.LastError == I_ERR_NO_RESOURCES)
                shortage.assign(data_.LastErrorText.begin(), data_.LastErrorText.end());
            return;
        }
        if (all) self_->put_Timeout(kAllBoardsTimeout);
        ScanBoard(count);
        if (init_) init_->Close();
    };
    if (std::isdigit(static_cast<unsigned char>(fifth))) {
        search(text, false);
    } else if (fifth == '*') {
        for (int board = 0; board < kBoards; ++board) search("GPIB" + std::to_string(board), true);
    } else {
        return error(kBadExpression, IID_IIO,
                     u"Incorrect GPIB expression, must be in form of \"GPIB[0-9][*]\".", 107);
    }
    if (!shortage.empty()) {
        found_.Clear();
        *count = 0;
        return error(kIOError, IID_IIO, shortage, 107);
    }
    HRESULT hr = S_OK;
    if (*count > 0) {
        SAFEARRAY* names = SafeArrayCreateVector(VT_BSTR, 0, ULONG(*count));
        if (!names) {
            found_.Clear();
            throw std::bad_alloc();  // the call guard gives it its text
        }
        std::string found;
        for (LONG i = 0; i < *count && found_.Next(&found) == 0; ++i) {
            // SafeArrayPutElement stores its own copy of the string, so this one may go at the end
            // of each turn.
            const com::Bstr copy = com::Bstr::latin1(found);
            hr = SafeArrayPutElement(names, &i, copy.get());
        }
        *addresses = names;
    }
    found_.Clear();
    return hr;
}

HRESULT GpibBus::ScanBoard(LONG* count) {
    const VornEntries& v = data_.VornEntryTable;
    const INST bus = bus_session();
    int lines = 0;
    const bool asserted = v.igpibatnctl(bus, 1) == 0;
    const bool read = asserted && v.igpibbusstatus(bus, VORN_GPIB_STATUS_LINES, &lines) == 0;
    // ATN is let go even when asserting it or reading the lines failed; the three results are
    // judged together afterwards.
    const bool released = v.igpibatnctl(bus, 0) == 0;
    if (!asserted || !read || !released) {
        data_.CheckError();
        return kIOError;
    }
    // With ATN asserted, every live device holds NDAC, so a free line makes the address loop
    // needless. The board is then listed by its name alone.
    if ((lines & kLineNdac) == 0) {  // nobody on the cable
        AddFoundAddress((*count)++);
        return S_OK;
    }
    HRESULT result = S_OK;
    for (int primary = 0; primary <= kMaxAddress; ++primary) {
        if (primary == data_.ControllerAddress) continue;
        const int present = ProbeListener(bus, primary);
        if (present < 0) {
            data_.CheckError();
            result = error(kIOError, IID_IIOGPIB, u"GPIB bus command failed during search!", 107);
            break;
        }
        if (present) AddFoundAddress((*count)++, primary);
    }
    if (*count == 0) AddFoundAddress((*count)++);
    return result;
}

int GpibBus::ProbeListener(INST bus, int primary) {
    const VornEntries& v = data_.VornEntryTable;
    // IEEE 488 commands: unlisten, the controller's talk address, the candidate's listen address.
    // Controller 21 and primary 5 give 0x3F, 0x55, 0x25. Unlisten comes first, or the device
    // probed before would still answer.
    const char probe[3] = {0x3F, static_cast<char>(0x40 + data_.ControllerAddress),
                           static_cast<char>(0x20 + primary)};
    int lines = 0;
    // ATN must be released before the lines are read: under ATN all devices take part in the
    // handshake, afterwards only the addressed listener holds NDAC.
    if (v.igpibsendcmd(bus, probe, 3) != 0 || v.igpibatnctl(bus, 0) != 0 ||
        v.igpibbusstatus(bus, VORN_GPIB_STATUS_LINES, &lines) != 0)
        return -1;
    return (lines & kLineNdac) ? 1 : 0;
}

// Follows the style of the name at hand: for primary 5, a VISA name "GPIB0" gives
// "GPIB0::5::INSTR" and an interface name "gpib0" gives "gpib0,5". -1 leaves a part out, and
// without a primary the secondary is ignored.
HRESULT GpibBus::AddFoundAddress(LONG index, int primary, int secondary) {
    const std::string visa = data_.visa_name();
    std::string name = visa.empty() ? data_.interface_name() : visa;
    if (primary != -1) {
        const char* separator = visa.empty() ? "," : "::";
        name += separator + std::to_string(primary);
        if (secondary != -1) name += separator + std::to_string(secondary);
        if (!visa.empty()) name += "::INSTR";
    }
    found_.Append(index, name);
    return S_OK;
}

}  // namespace qvio
