// The Digital Test frame: the direction registers of the four ports written and read back,
// and the loop-back test of the port pairs 0-2 and 1-3 through the test connector, with the
// progress shown in three labels and a cancel button that stops them between steps.
#include "controls/clock.h"
#include "controls/vb_error.h"
#include "controls/vb_runtime.h"
#include "frm_sbc.h"
#include "sbc_text.h"

namespace morvane {

namespace {

// Steps 0 to 7 set one bit, 8 to 15 clear one bit, and 16 sets them all. Both tests walk the same
// steps, so this bound, test_data and step_text must change together.
constexpr int16_t kSteps = 17;

// A cancel seen at an abort check: the test goes to its end step.
struct TestAborted {};

// The label shows the bit under test, not the step: steps 3 and 11 both show "3", because one sets
// bit 3 and the other clears it.
QString step_text(int pdata) {
    return pdata == kSteps - 1 ? QStringLiteral("All") : QString::number(pdata % 8);
}

void pump_once() {
    vb::NestedWaits::Scope scope;
    vb::clock().pump_events(0);
}

QString port_command(const char* head, int port, int value) {
    return QLatin1String(head) + vb::Str(port) + u',' + vb::Str(value);
}

}  // namespace

// Step 3 gives 1 << 3 = 8, step 11 gives 255 - 8 = 247, and step 16 gives 255. No step gives 0,
// which matters because LeadingValue turns a reply without a number into 0: a silent board can't
// match.
int16_t frmSBC::test_data(const int16_t& pdata) {
    if (pdata < 8) return static_cast<int16_t>(1 << pdata);
    if (pdata < 16) return static_cast<int16_t>(255 - (1 << (pdata - 8)));
    return 255;
}

// Writes each pattern to a port's direction register, asks for it back and compares the numbers. A
// mismatch is reported at once and the remaining steps still run. A cancel leaves through
// TestAborted, which skips the verdict but still resets the labels and pointer.
void frmSBC::RunDirectionTest() {
    auto check = [this] {
        if (AbortDigTest) throw TestAborted{};
    };
    try {
        check();
        bool passed = true;
        vb::SetMousePointer(*this, vb::vbHourglass);
        for (int port = 0; port <= 3; ++port) {
            lblChannel->setText(QString::number(port));
            for (int16_t pdata = 0; pdata < kSteps; ++pdata) {
                check();
                const int16_t d = test_data(pdata);
                lblPData->setText(step_text(pdata));
                lblPortValue->setText(vb::Str(d));
                // A named string is needed, since OutputToSbc takes it by reference and appends
                // the carriage return to it. It is built anew for the query below.
                QString command = port_command("PORT:DIR ", port, d);
                OutputToSbc(command);
                PauseMS(25);
                check();
                command = QStringLiteral("PORT:DIR? ") + vb::Str(port);
                OutputToSbc(command);
                PauseMS(25);
                check();
                QString reply;
                InputFromSbc(reply);
                if (LeadingValue(reply) != d) {
                    vb::MsgBox(QStringLiteral("Error testing direction register, port ") +
                                   vb::Str(port) + QStringLiteral(", data= ") + reply +
                                   QStringLiteral(" ,expected") + vb::Str(d),
                               vb::vbOKOnly, this);
                    passed = false;
                }
                // InputFromSbc may itself wait for a late reply, so the flag is tested again
                // before the next write.
                check();
            }
        }
        vb::MsgBox(passed ? QStringLiteral("Testing write direction register PASSED")
                          : QStringLiteral("Testing write direction register FAILED"),
                   vb::vbOKOnly, this);
    } catch (const TestAborted&) {
    } catch (const vb::VbError& e) {
        AbortDigTest = true;  // Full Test skips its loop-back test
        vb::SetMousePointer(*this, vb::vbDefault);
        ShowError(e.number(), e.description());
        return;  // the labels keep their last values
    }
    for (QLabel* label : {lblChannel, lblPData, lblPortValue}) label->setText(QStringLiteral("0"));
    vb::SetMousePointer(*this, vb::vbDefault);
}

// Drives portout with each pattern and reads it back at portin. Mismatches are only remembered,
// leaving the caller to show one message per pair. A stop midway returns the result of the steps
// already run, and the caller's own check then ends the test.
void frmSBC::loopback(const int16_t& portout, const int16_t& portin, bool& Result) {
    Result = false;
    if (AbortDigTest) return;
    bool ok = true;
    lblChannel->setText(QString::number(portout) + QStringLiteral(" > ") + QString::number(portin));
    for (int16_t pdata = 0; pdata < kSteps && !AbortDigTest; ++pdata) {
        const int16_t d = test_data(pdata);
        lblPData->setText(step_text(pdata));
        lblPortValue->setText(vb::Str(d));
        QString command = port_command("PORT:DATA ", portout, d);
        OutputToSbc(command);
        PauseMS(25);
        if (AbortDigTest) break;
        command = QStringLiteral("PORT:DATA? ") + vb::Str(portin);
        OutputToSbc(command);
        PauseMS(25);
        if (AbortDigTest) break;
        QString reply;
        InputFromSbc(reply);
        if (LeadingValue(reply) != d) {
            ok = false;
            pump_once();
        }
    }
    Result = ok;
}

// Runs each joined pair in both directions, so each of the four ports serves once as output and
// once as input.
void frmSBC::RunLoopbackTest() {
    auto check = [this] {
        if (AbortDigTest) throw TestAborted{};
    };
    auto set_up = [&](std::initializer_list<const char*> commands) {
        for (const char* text : commands) {
            QString command = QLatin1String(text);
            OutputToSbc(command);
            PauseMS(25);
            check();
        }
    };
    try {
        check();
        bool passed = true;
        // Set again because RunDirectionTest puts the default pointer back when it ends.
        vb::SetMousePointer(*this, vb::vbHourglass);
        vb::MsgBox(QStringLiteral("Install Loop Back connector now"), vb::vbOKOnly, this);
        auto pair = [&](int16_t out, int16_t in) {
            bool result = false;
            loopback(out, in, result);
            if (!result) {
                vb::MsgBox(QStringLiteral("error"), vb::vbOKOnly, this);
                passed = false;
            }
            check();
        };
        // Here 0 makes a port the driving side and 255 the reading side: ports 0 and 3 drive, 2
        // and 1 read.
        set_up({"PORT:DIR 0,0", "PORT:DIR 3,0", "PORT:DIR 1,255", "PORT:DIR 2,255"});
        pair(0, 2);
        pair(3, 1);
        // The roles swap. Ports 0 and 3 stop driving before 1 and 2 start, so two joined ports
        // never drive each other; keep this order.
        set_up({"PORT:DIR 0,255", "PORT:DIR 3,255", "PORT:DIR 1,0", "PORT:DIR 2,0"});
        pair(2, 0);
        pair(1, 3);
        vb::MsgBox(passed ? QStringLiteral("Testing readback data loop back PASSED, remove jumper")
                          : QStringLiteral("Testing readback data loop back FAILED, remove jumper"),
                   vb::vbOKOnly, this);
    } catch (const TestAborted&) {
    } catch (const vb::VbError& e) {
        AbortDigTest = true;
        vb::SetMousePointer(*this, vb::vbDefault);
        ShowError(e.number(), e.description());
        return;
    }
    for (QLabel* label : {lblChannel, lblPData, lblPortValue}) label->setText(QStringLiteral("0"));
    vb::SetMousePointer(*this, vb::vbDefault);
}

// The flag is cleared before and after the run but not between the tests, so a cancel or error in
// the first also ends the second at its opening check.
void frmSBC::run_port_test(bool direction, bool loop_back) {
    vb::SetMousePointer(*this, vb::vbHourglass);
    AbortDigTest = false;
    try {
        if (direction) RunDirectionTest();
        if (loop_back) RunLoopbackTest();
    } catch (const vb::VbError& e) {
        AbortDigTest = false;
        vb::SetMousePointer(*this, vb::vbDefault);
        ShowError(e.number(), e.description());
        return;
    }
    AbortDigTest = false;
    vb::SetMousePointer(*this, vb::vbDefault);
}

void frmSBC::cmdDigTestFull_Click() {
    run_port_test(true, true);
}

void frmSBC::cmdDigTestWrite_Click() {
    run_port_test(true, false);
}

// Does not depend on an earlier direction test, because the loop-back test sets all four direction
// registers itself.
void frmSBC::cmdDigTestRead_Click() {
    run_port_test(false, true);
}

}  // namespace morvane
