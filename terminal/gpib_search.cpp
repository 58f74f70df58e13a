// The GPIB address search: every address of boards 0 to 3 probed with "*IDN?" until one
// answers.
#include "controls/vb_error.h"
#include "controls/vb_runtime.h"
#include "frm_gpib.h"
#include "main_window.h"

namespace morvane {

namespace {
constexpr int kLastBoard = 3;
constexpr int kLastAddress = 30;
constexpr int kProbeWaitMs = 75;
const QString kFirstAddress = QStringLiteral("GPIB0::0");
}  // namespace

void Main::pump_search_events() {
    vb::clock().pump_events(0);
}

void Main::SearchGPIBLoop() {
    vb::NestedWaits::Scope scope;  // the window outlives the loop, however it is closed
    // A flag left set by a cancel after an earlier search's error would end this one at once.
    state_.gbSearchCancel = false;
    const int generation = ++search_generation_;
    const auto superseded = [&] { return generation != search_generation_; };
    const auto status = [this](const QString& text) {
        if (gpib_search && !gpib_search->unloaded()) gpib_search->lblSearch->setText(text);
    };
    int board = 0, address = 0;
    QString reply;
    bool found = false;
    try {
        for (;;) {
            pump_search_events();
            if (superseded()) return;  // a newer search runs in its place
            if (state_.gbSearchCancel) break;
            const QString at = QStringLiteral("GPIB%1::%2").arg(board).arg(address);
            status(QStringLiteral("Status: ") + at);
            KDXControl1->setIOAddress(at);
            KDXControl1->OpenSession();
            KDXControl1->WriteString(QStringLiteral("*IDN?"));
            PauseMS(kProbeWaitMs);
            pump_search_events();
            if (superseded()) return;
            KDXControl1->ReadString(reply);
            if (!reply.isEmpty()) {
                found = true;
                break;
            }
            if (address < kLastAddress) {
                ++address;
            } else if (board < kLastBoard) {
                address = 0;
                ++board;
            } else {
                break;
            }
            pump_search_events();
        }
    } catch (const vb::VbError& e) {
        if (e.number() == vb::kKdxErrNoDevice && !superseded()) end_search_without_device();
        return;  // any other error leaves the dialog searching until Cancel or Close
    } catch (const std::exception&) {
        return;
    }
    end_search(found, reply);
}

void Main::end_search(bool found, const QString& reply) {
    frmGPIB* dialog = gpib_search && !gpib_search->unloaded() ? gpib_search.data() : nullptr;
    if (found) {
        const QStringList parts = vb::Split(KDXControl1->IOAddress(), QStringLiteral("::"));
        QString text = reply;
        text.remove(u'\r');
        text.remove(u'\n');
        txtIn[kIeee488]->setText(text);
        if (dialog) {
            dialog->lblSearch->setText(QStringLiteral("Status: Found device at: ") +
                                       KDXControl1->IOAddress());
            dialog->ShowIdle();
        }
        cboIEEEAddress->setText(parts.value(1));
        cboIEEEPort->setText(parts.value(0));
    } else {
        KDXControl1->setIOAddress(kFirstAddress);
        cboIEEEPort->setText(QStringLiteral("GPIB0"));
        cboIEEEAddress->setText(QStringLiteral("0"));
        if (dialog) {
            dialog->ShowIdle();
            dialog->lblSearch->setText(state_.gbSearchCancel
                                           ? QStringLiteral("Status: User canceled search.")
                                           : QStringLiteral("Status: No Device Found"));
        }
    }
    lblConnectString->setText(KDXControl1->IOAddress());
    state_.gbSearchCancel = false;
}

// The control found no board or library at the probed address: nothing is there to find.
void Main::end_search_without_device() {
    if (gpib_search && !gpib_search->unloaded()) {
        gpib_search->lblSearch->setText(QStringLiteral("Status: No Device Found"));
        gpib_search->ShowIdle();
    }
    KDXControl1->setIOAddress(kFirstAddress);
    cboIEEEPort->setText(QStringLiteral("GPIB0"));
    cboIEEEAddress->setText(QStringLiteral("0"));
}

}  // namespace morvane
