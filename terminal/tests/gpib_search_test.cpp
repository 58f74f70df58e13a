// The GPIB address search, opened from the IEEE 488 tab's Search button: over the fake bus
// for the paths that need a scripted bus, and over the real GPIB library loaded by path.
#include <QTest>
#include <cstdlib>

#include "controls/vb_error.h"
#include "frm_gpib.h"
#include "terminal_fixture.h"

namespace morvane::testing {
namespace {

// Virtual milliseconds the tests count for one probe. It gives the least time a search may take,
// 23 probes being 1725 ms, and places an action in the middle of one.
constexpr int kProbeMs = 75;

// A search runs from start to end inside one call, either advance() or the click on Search Again.
// A test that wants to step in must therefore plan its action with at() beforehand.
class GpibSearch : public TerminalTest {
protected:
    void SetUp() override {
        TerminalTest::SetUp();
        // The test itself is blocked while a search runs, so without this step nothing would bring
        // those waits to an end.
        clock_.set_step_per_pump(25);  // waits inside the search move virtual time on
        show_tab(kIeee488);
    }
    // Returns before the start timer has fired, so the loaded but still idle dialog can be looked
    // at. The reference is good only until the dialog is unloaded.
    frmGPIB& click_search() {
        QTest::mouseClick(w_->cmdSearchGPIB, Qt::LeftButton);
        EXPECT_FALSE(w_->gpib_search.isNull());
        return *w_->gpib_search;
    }
    // Opens the dialog and lets its start timer run the whole search.
    frmGPIB& search() {
        frmGPIB& dialog = click_search();
        advance(25);
        return dialog;
    }
    // Runs `action` once, `ms` of virtual time from now (in the middle of a search).
    void at(int ms, std::function<void()> action) {
        // The timer has to outlive this call, so timers_ owns it. The handler holds the plain
        // pointer, which stays good when the vector grows, since only the owning pointers move.
        auto& timer = timers_.emplace_back(std::make_unique<vb::Timer>());
        timer->setInterval(ms);
        QObject::connect(timer.get(), &vb::Timer::tick, [t = timer.get(), action] {
            // Switched off before the action, because the action may run the event loop and the
            // timer would otherwise fire again.
            t->setEnabled(false);
            action();
        });
    }
    // Turns the fake bus's record of writes into addresses, in the order they were probed. It
    // shows nothing for the tests that run over the library.
    std::vector<QString> probed() const {
        std::vector<QString> out;
        for (const auto& w : bus_.writes)
            out.push_back(QStringLiteral("GPIB%1::%2").arg(w.board).arg(w.pad));
        return out;
    }
    // isVisibleTo asks whether a button would show with its dialog, so the answer does not depend
    // on the dialog being on screen.
    static bool idle(const frmGPIB& d) {
        return d.cmdClose->isVisibleTo(&d) && !d.cmdCancel->isVisibleTo(&d) &&
               d.cmdSearch->isEnabled();
    }
    // Board 0 is on the fake bus from the start; with these three the search finds all four
    // boards.
    void add_boards() {
        for (int b = 1; b <= 3; ++b) bus_.add_board(b);
    }
    std::vector<std::unique_ptr<vb::Timer>> timers_;
};

// Two instruments are on the bus, and the search must stop at the first, so board 1 is not probed
// at all.
TEST_F(GpibSearch, FindsTheFirstInstrumentThatAnswersAndSetsTheAddress) {
    add_boards();
    bus_.add_device(0, 22, [](const QByteArray&) { return QByteArray("VANTU,M\r1,\n7\r\n"); });
    bus_.add_device(1, 4, [](const QByteArray&) { return QByteArray("LATER"); });
    const uint32_t start = clock_.tick_count();
    frmGPIB& d = click_search();
    // The short time-out is set as soon as the dialog loads, before the first probe.
    EXPECT_EQ(w_->KDXControl1->Timeout(), 30);
    EXPECT_TRUE(idle(d));
    grab(d, QStringLiteral("gpib_search_loaded"));
    advance(25);

    std::vector<QString> expected;
    // Addresses 0 to 22 make 23 probes; the last is the one that answers.
    for (int a = 0; a <= 22; ++a) expected.push_back(QStringLiteral("GPIB0::%1").arg(a));
    EXPECT_EQ(probed(), expected);
    for (const auto& w : bus_.writes) EXPECT_EQ(w.data, "*IDN?");
    EXPECT_GE(clock_.tick_count() - start, 23u * kProbeMs);
    EXPECT_EQ(d.lblSearch->text(), "Status: Found device at: GPIB0::22");
    EXPECT_EQ(d.windowTitle(), "Searching...");
    EXPECT_TRUE(idle(d));
    // Carriage returns and line feeds are dropped wherever they stand in the reply, not only at
    // its end.
    EXPECT_EQ(w_->txtIn[kIeee488]->Text(), "VANTU,M1,7");
    EXPECT_EQ(w_->cboIEEEPort->Text(), "GPIB0");
    EXPECT_EQ(w_->cboIEEEAddress->Text(), "22");
    EXPECT_EQ(w_->lblConnectString->text(), "GPIB0::22");
    EXPECT_EQ(w_->KDXControl1->IOAddress(), "GPIB0::22");
    EXPECT_FALSE(w_->shared().gbSearchCancel);
    grab(d, QStringLiteral("gpib_search_found"));

    // Search Again starts over at the first address.
    bus_.writes.clear();
    QTest::mouseClick(d.cmdSearch, Qt::LeftButton);
    // The click returns after the whole search, so no time has to be moved on here.
    ASSERT_EQ(probed().size(), 23u);
    EXPECT_EQ(probed().front(), "GPIB0::0");

    QTest::mouseClick(d.cmdClose, Qt::LeftButton);
    // Closing gives back the time-out from before the dialog was opened.
    EXPECT_EQ(w_->KDXControl1->Timeout(), 250);
    EXPECT_TRUE(wait_for([&] { return w_->gpib_search.isNull(); }));
    EXPECT_TRUE(ui_.boxes.empty());
}

TEST_F(GpibSearch, NobodyAnywhereProbesEveryAddressOnce) {
    add_boards();
    const uint32_t start = clock_.tick_count();
    frmGPIB& d = search();
    // Four boards with 31 addresses each make 124 probes. Index 30 is therefore the last address
    // of board 0 and index 31 the first of board 1.
    ASSERT_EQ(probed().size(), 124u);
    EXPECT_EQ(probed()[30], "GPIB0::30");
    EXPECT_EQ(probed()[31], "GPIB1::0");
    EXPECT_EQ(probed().back(), "GPIB3::30");
    EXPECT_GE(clock_.tick_count() - start, 124u * kProbeMs);
    EXPECT_EQ(d.lblSearch->text(), "Status: No Device Found");
    EXPECT_TRUE(idle(d));
    // A search that finds nothing goes back to the first address, in the control as well as in the
    // boxes.
    EXPECT_EQ(w_->KDXControl1->IOAddress(), "GPIB0::0");
    EXPECT_EQ(w_->cboIEEEPort->Text(), "GPIB0");
    EXPECT_EQ(w_->cboIEEEAddress->Text(), "0");
    EXPECT_EQ(w_->lblConnectString->text(), "GPIB0::0");
}

TEST_F(GpibSearch, CancelStopsWithinOneProbeAndSearchAgainRunsWhole) {
    add_boards();
    // The only instrument sits at the very last address, so finding it later proves that the
    // second search ran through all 124.
    bus_.add_device(3, 30, [](const QByteArray&) { return QByteArray("LAST\n"); });
    // A choice other than 0 shows that cancelling resets the address instead of leaving the old
    // one.
    choose(w_->cboIEEEAddress, QStringLiteral("7"));
    frmGPIB* d = &click_search();
    size_t probes_at_cancel = 0;
    // Fires at 775 ms: 25 for the start timer and ten probes of 75.
    at(25 + 10 * kProbeMs, [&] {
        probes_at_cancel = bus_.writes.size();
        QTest::mouseClick(d->cmdCancel, Qt::LeftButton);
        EXPECT_EQ(d->lblSearch->text(), "Status: User canceled search.");
    });
    advance(25);
    ASSERT_GT(probes_at_cancel, 0u);
    // The probe under way when Cancel is clicked may still finish, but no further one may start.
    EXPECT_LE(bus_.writes.size(), probes_at_cancel + 1);
    EXPECT_EQ(d->lblSearch->text(), "Status: User canceled search.");
    EXPECT_TRUE(idle(*d));
    EXPECT_EQ(w_->KDXControl1->IOAddress(), "GPIB0::0");
    EXPECT_EQ(w_->cboIEEEAddress->Text(), "0");
    // A flag left set here could stop the next search before it had probed anything.
    EXPECT_FALSE(w_->shared().gbSearchCancel);

    bus_.writes.clear();
    QTest::mouseClick(d->cmdSearch, Qt::LeftButton);
    EXPECT_EQ(probed().size(), 124u);
    EXPECT_EQ(d->lblSearch->text(), "Status: Found device at: GPIB3::30");
    EXPECT_EQ(w_->cboIEEEPort->Text(), "GPIB3");
    EXPECT_EQ(w_->cboIEEEAddress->Text(), "30");
    EXPECT_EQ(w_->txtIn[kIeee488]->Text(), "LAST");
}

TEST_F(GpibSearch, AMissingBoardEndsAsNothingFoundAndSearchAgainWorks) {
    // Only board 0 exists: the probe of GPIB1::0 fails in the control.
    w_->lblConnectString->setText(QStringLiteral("before"));
    frmGPIB& d = search();
    // The 31 addresses of board 0 are written. The probe that fails on the missing board leaves no
    // write behind.
    ASSERT_EQ(probed().size(), 31u);
    EXPECT_EQ(d.lblSearch->text(), "Status: No Device Found");
    EXPECT_TRUE(idle(d));
    EXPECT_EQ(w_->KDXControl1->IOAddress(), "GPIB0::0");
    EXPECT_EQ(w_->cboIEEEPort->Text(), "GPIB0");
    EXPECT_EQ(w_->cboIEEEAddress->Text(), "0");
    EXPECT_EQ(w_->lblConnectString->text(), "before") << "this path leaves the label";
    EXPECT_TRUE(ui_.boxes.empty());

    bus_.add_board(1);
    bus_.add_device(1, 3, [](const QByteArray&) { return QByteArray("B1\n"); });
    bus_.writes.clear();
    QTest::mouseClick(d.cmdSearch, Qt::LeftButton);
    // 31 probes on board 0 and then addresses 0 to 3 on board 1 make 35.
    EXPECT_EQ(probed().size(), 35u);
    EXPECT_EQ(d.lblSearch->text(), "Status: Found device at: GPIB1::3");
}

TEST_F(GpibSearch, CancelAfterAnOtherErrorLeavesSearchAgainWhole) {
    add_boards();
    // The device refers to this variable, so the same instrument that fails in the first search
    // answers in the second.
    bool fail = true;
    bus_.add_device(0, 5, [&](const QByteArray&) -> QByteArray {
        if (fail) throw vb::VbError(440, QStringLiteral("Automation error"));
        return QByteArray("FIVE\n");
    });
    frmGPIB& d = search();
    // The error ends the search silently: the dialog still looks busy.
    EXPECT_EQ(d.lblSearch->text(), "Status: GPIB0::5");
    EXPECT_TRUE(d.cmdCancel->isVisibleTo(&d));
    QTest::mouseClick(d.cmdCancel, Qt::LeftButton);
    // No search is running to take the request, so the flag stays set. The next search must clear
    // it before it starts probing.
    EXPECT_TRUE(w_->shared().gbSearchCancel);

    fail = false;
    bus_.writes.clear();
    QTest::mouseClick(d.cmdSearch, Qt::LeftButton);
    // Addresses 0 to 5: the stale cancel request did not cut this search short.
    EXPECT_EQ(probed().size(), 6u);
    EXPECT_EQ(d.lblSearch->text(), "Status: Found device at: GPIB0::5");
    EXPECT_TRUE(ui_.boxes.empty());
}

TEST_F(GpibSearch, ClosingTheDialogDuringASearchCancelsItAndRestoresTheTimeOut) {
    add_boards();
    // A guarded pointer, because the dialog is destroyed during this test and the end of that is
    // waited for.
    QPointer<frmGPIB> d = &click_search();
    at(25 + 5 * kProbeMs, [&] { d->close(); });  // the close box
    advance(25);
    // Five probes fit before the close at 400 ms; the limit leaves room for the one under way.
    EXPECT_LT(bus_.writes.size(), 8u);
    EXPECT_EQ(w_->KDXControl1->Timeout(), 250);
    EXPECT_EQ(w_->KDXControl1->IOAddress(), "GPIB0::0");
    EXPECT_EQ(w_->lblConnectString->text(), "GPIB0::0");
    EXPECT_TRUE(wait_for([&] { return d.isNull(); }));

    // A new click loads a new dialog and searches again.
    bus_.writes.clear();
    search();
    EXPECT_EQ(bus_.writes.size(), 124u);
}

// The search is still on the call stack when the window is told to close, so the window may report
// its unloading only after the search has returned.
TEST_F(GpibSearch, ClosingMainDuringASearchEndsOnceTheSearchHasUnwound) {
    add_boards();
    // Starts as true, so the test also fails if the planned action did not run.
    bool ended = false, ended_inside = true;
    QObject::connect(w_.get(), &Main::unloaded, [&] { ended = true; });
    QPointer<frmGPIB> d = &click_search();
    at(25 + 5 * kProbeMs, [&] {
        w_->close();
        // Notes whether the window had already unloaded by the time close() returned, inside the
        // search.
        ended_inside = ended;
    });
    advance(25);
    EXPECT_FALSE(ended_inside);
    EXPECT_TRUE(ended);
    EXPECT_LT(bus_.writes.size(), 8u);
    EXPECT_EQ(w_->KDXControl1->Timeout(), 250);
    EXPECT_TRUE(wait_for([&] { return d.isNull(); }));
}

// The time-out to restore must be the operator's 400. If each search saved the current value, the
// second would save the dialog's own 30 and closing would bring that back. The second round checks
// that a reopened dialog again saves 400.
TEST_F(GpibSearch, SearchAgainAndReopeningKeepTheTimeOutToRestore) {
    type(w_->txtTimeout488, QStringLiteral("400"));
    QTest::keyClick(w_->txtTimeout488, Qt::Key_Return);
    ASSERT_EQ(w_->KDXControl1->Timeout(), 400);
    for (int round = 0; round < 2; ++round) {
        frmGPIB& d = search();
        EXPECT_EQ(w_->KDXControl1->Timeout(), 30);
        QTest::mouseClick(d.cmdSearch, Qt::LeftButton);
        QTest::mouseClick(d.cmdSearch, Qt::LeftButton);
        EXPECT_EQ(w_->KDXControl1->Timeout(), 30);
        QTest::mouseClick(d.cmdClose, Qt::LeftButton);
        EXPECT_EQ(w_->KDXControl1->Timeout(), 400);
        EXPECT_TRUE(wait_for([&] { return w_->gpib_search.isNull(); }));
    }
}

TEST_F(GpibSearch, ASecondClickOnlyMovesTheDialog) {
    frmGPIB& d = search();
    const size_t probes = bus_.writes.size();
    w_->move(w_->pos() + QPoint(40, 30));
    QTest::mouseClick(w_->cmdSearchGPIB, Qt::LeftButton);
    // Long enough for a start timer to fire if the second click had set one off again.
    advance(1000);
    EXPECT_EQ(w_->gpib_search.data(), &d);
    EXPECT_EQ(bus_.writes.size(), probes);
    // The same offsets as in place_dialog(), measured from the corner of the window's frame. At 96
    // dpi a pixel is 15 twips, so they come to 28 and 77 pixels.
    EXPECT_EQ(d.pos(), w_->pos() + QPoint(vb::TwipsToPixels(420), vb::TwipsToPixels(1155)));
    EXPECT_TRUE(d.isVisible());
}

// Over the GPIB library itself, on a bus the test configures.
class GpibSearchLibrary : public GpibSearch {
protected:
    // Must run before the first GPIB call of the test, since the library reads its configuration
    // then. The null pointer takes the control off the fake bus and onto the library.
    void configure(const QByteArray& conf) {
        const QString path = write_file(QStringLiteral("gpib.conf"), conf);
        // Read by the library on its first call; each test runs in a process of its own.
        setenv("VORN_GPIB_CONFIG", path.toLocal8Bit().constData(), 1);
        setenv("VORN_GPIB_LIBRARY", GPIB_LIBRARY, 1);
        w_->KDXControl1->setGpibApi(nullptr);
    }
};

// The configuration gives no identity, so the reply is the generic instrument's default text.
TEST_F(GpibSearchLibrary, FindsAGenericInstrumentAtBoard0Address22) {
    configure(
        "board 0\nboard 1\nboard 2\nboard 3\n"
        "device INST board=0 pad=22 kind=generic\n");
    frmGPIB& d = search();
    EXPECT_EQ(d.lblSearch->text(), "Status: Found device at: GPIB0::22");
    EXPECT_EQ(w_->txtIn[kIeee488]->Text(), "QUENVARDT SIM,GENERIC-1,000001,1.00");
    EXPECT_EQ(w_->cboIEEEAddress->Text(), "22");
    EXPECT_EQ(w_->lblConnectString->text(), "GPIB0::22");
}

// The last of the 124 addresses, here with an identity set in the configuration.
TEST_F(GpibSearchLibrary, FindsOneAtBoard3Address30) {
    configure(
        "board 0\nboard 1\nboard 2\nboard 3\n"
        "device LAST board=3 pad=30 kind=generic idn=LAST,ONE\n");
    frmGPIB& d = search();
    EXPECT_EQ(d.lblSearch->text(), "Status: Found device at: GPIB3::30");
    EXPECT_EQ(w_->txtIn[kIeee488]->Text(), "LAST,ONE");
    EXPECT_EQ(w_->cboIEEEPort->Text(), "GPIB3");
}

// The library's error for a missing board has to end the search just as the fake bus's does.
TEST_F(GpibSearchLibrary, OnlyBoard0EndsAtGpib1AsNothingFound) {
    configure("board 0\n");
    frmGPIB& d = search();
    EXPECT_EQ(d.lblSearch->text(), "Status: No Device Found");
    EXPECT_TRUE(idle(d));
    EXPECT_EQ(w_->KDXControl1->IOAddress(), "GPIB0::0");
    EXPECT_TRUE(ui_.boxes.empty());
}

}  // namespace
}  // namespace morvane::testing
