// The GPIB object's bus members, service requests and listener search end to end: "QVIO.GPIB.1"
// registered by comreg into a temporary hive and called by name with comscript over the real
// gpib driver on the simulated bus. Board 0 (own address 21) hosts generic instruments at 5
// and 22; board 1 (own address 30) one at 3 and an echo device at 23; board 2 none.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "com_testing.h"
#include "comscript.h"
#include "server_fixture.h"
#include "gpib_client.h"
#include "gpib_sim.h"
#include "ioservers/object_model.h"
#include "gpib_name_cases.h"
#include "out_parameters.h"

COM_MODULE()

namespace {

using namespace std::chrono_literals;
using qvio::testing::Lines;

void write_configuration(const std::string& folder, int board1_pad) {
    std::ofstream hive(folder + "/HKEY_LOCAL_MACHINE.reg");
    hive << "Windows Registry Editor Version 5.00\n\n"
         << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion\\Params]\n"
         << "\"gpib\"=\"lu, name, unused, board\"\n\n";
    for (int board = 0; board < 3; ++board)
        hive << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion\\INTF" << board
             << "]\n\"Interface\"=\"gpib\"\n\"lu\"=\"" << 7 + board << "\"\n\"name\"=\"gpib"
             << board << "\"\n\"board\"=\"" << board << "\"\n\"VISAName\"=\"GPIB" << board
             << "\"\n\n";
    std::ofstream(folder + "/gpib.conf") << "board 0 pad=21 timeout=11\n"
                                         << "device GEN5 board=0 pad=5 kind=generic\n"
                                         << "device GEN22 board=0 pad=22 kind=generic\n"
                                         << "board 1 pad=" << board1_pad << " timeout=11\n"
                                         << "device GEN3 board=1 pad=3 kind=generic\n"
                                         << "device ECHO23 board=1 pad=23 kind=echo\n"
                                         << "board 2 pad=0 timeout=11\n";
}

class GpibBus : public qvio::testing::ServerTest {
protected:
    void SetUp() override {
        write_configuration(hive_.folder(), board1_pad_);
        ASSERT_NO_FATAL_FAILURE(register_servers());
        ASSERT_TRUE(sim_.open(GPIB32_PATH)) << sim_.error();
        // The bus as configured: the library stays loaded from one test to the next.
        const auto load = sim_.bind<decltype(&GpibSimLoadConfig)>("GpibSimLoadConfig");
        ASSERT_EQ(load((hive_.folder() + "/gpib.conf").c_str()), 0);
        control_ = sim_.bind<decltype(&GpibSimControl)>("GpibSimControl");
        read_log_ = sim_.bind<decltype(&GpibSimReadLog)>("GpibSimReadLog");
        clear_log_ = sim_.bind<decltype(&GpibSimClearLog)>("GpibSimClearLog");
        device_state_ = sim_.bind<decltype(&GpibSimGetDeviceState)>("GpibSimGetDeviceState");
        request_ = sim_.bind<decltype(&GpibSimRequestService)>("GpibSimRequestService");
    }
    // A service request of the generic instrument at `pad` on board 0, now: its status byte
    // is then 0x41 (65).
    void srq(int pad) {
        char reply[64];
        ASSERT_GE(control_(0, pad, -1, "srq 0", reply, sizeof reply), 0);
        EXPECT_STREQ(reply, "OK");
    }
    // The bus log of a board since the last look, one command or transfer per line.
    Lines bus_log(int board = 0) {
        std::string text(1 << 16, '\0');
        text.resize(size_t(std::max<long>(0, read_log_(board, text.data(), long(text.size())))));
        clear_log_(board);
        Lines lines;
        for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }
    GpibSimDeviceState device(int pad) {
        GpibSimDeviceState state{};
        EXPECT_EQ(device_state_(0, pad, -1, &state), 0);
        return state;
    }
    // Recorded lines until `count` have come (events arrive on the driver's thread).
    Lines await_lines(size_t count, Lines lines = {}) {
        for (auto deadline = std::chrono::steady_clock::now() + 30s;
             lines.size() < count && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(5ms);
            for (auto& line : recorder_.take()) lines.push_back(std::move(line));
        }
        return lines;
    }

    int board1_pad_ = 30;
    gpib::Library sim_;
    decltype(&GpibSimControl) control_ = nullptr;
    decltype(&GpibSimReadLog) read_log_ = nullptr;
    decltype(&GpibSimClearLog) clear_log_ = nullptr;
    decltype(&GpibSimGetDeviceState) device_state_ = nullptr;
    decltype(&GpibSimRequestService) request_ = nullptr;
};

// ---- service requests ------------------------------------------------------------------

// A negative time-out is refused and changes nothing: the Timeout kept (0 is the library's
// "no limit"), WaitOnSRQ below its -1 "without limit".
TEST_F(GpibBus, NegativeTimeoutsAreRefused) {
    const std::string range = "failed 0x80040500: Timeout value out of range.  Valid range is ";
    EXPECT_EQ(
        run("create d QVIO.GPIB.1\n"
            "call d Connect \"GPIB0::22\"\n"
            "call d EnableSRQ 1\n"
            "put d Timeout -5\n"
            "get d Timeout\n"
            "call d WaitOnSRQ -5\n"
            "call d WaitOnSRQ -2147483648\n"
            "put d Timeout 0\n"
            "get d Timeout\n"),
        (Lines{"d.Connect = empty", "d.EnableSRQ = empty", "d.Timeout " + range + "0 or more.",
               "d.Timeout = 5000", "d.WaitOnSRQ " + range + "-1 (no limit) or more.",
               "d.WaitOnSRQ " + range + "-1 (no limit) or more.", "d.Timeout = 0"}));
}

TEST_F(GpibBus, QueuedServiceRequestsAndTheirWaits) {
    EXPECT_EQ(run("create d QVIO.GPIB.1\n"
                  "call d EnableSRQ 1\n"  // before Connect: nothing installed
                  "call d Connect \"GPIB0::22\"\n"),
              (Lines{"d.EnableSRQ = empty", "d.Connect = empty"}));
    srq(22);
    EXPECT_EQ(run("call d WaitOnSRQ 300\n"),
              Lines{"d.WaitOnSRQ failed 0x80040501: No SRQ's detected, timeout occurred!"});
    EXPECT_EQ(run("call d SerialPoll\n"
                  "call d EnableSRQ 1\n"),  // after Connect: installed
              (Lines{"d.SerialPoll = 65", "d.EnableSRQ = empty"}));
    srq(22);
    EXPECT_EQ(run("call d WaitOnSRQ 20000\n"
                  "call d WaitOnSRQ 0\n"
                  "call d WaitOnSRQ 200\n"
                  "call d DisableSRQ 4\n"
                  "call d EnableSRQ 8\n"),
              (Lines{"d.WaitOnSRQ = 65",
                     "d.WaitOnSRQ failed 0x80040501: No SRQ's detected, timeout occurred!",
                     "d.WaitOnSRQ failed 0x80040501: No SRQ's detected, timeout occurred!",
                     "d.DisableSRQ failed 0x80040500: Invalid SRQ Event Mechanism",
                     "d.EnableSRQ failed 0x80040500: Invalid SRQ Event Mechanism"}));
    // Without limit, woken by a later request; DisableSRQ(4) changed nothing.
    std::thread later([this] {
        std::this_thread::sleep_for(200ms);
        srq(22);
    });
    EXPECT_EQ(run("call d WaitOnSRQ -1\n"), Lines{"d.WaitOnSRQ = 65"});
    later.join();
    EXPECT_EQ(run("call d DisableSRQ 1\n"
                  "call d WaitOnSRQ 0\n"),
              (Lines{"d.DisableSRQ = empty",
                     "d.WaitOnSRQ failed 0x80040500: SRQ EventMecahnism IO_Event_Qeued has not "
                     "been enabled."}));
}

TEST_F(GpibBus, FiredServiceRequestsCarryTheInstanceNameAndByte) {
    EXPECT_EQ(run("create d QVIO.GPIB.1\n"
                  "put d InstanceName \"Bench\"\n"
                  "advise d IIOEvents\n"
                  "call d Connect \"GPIB0::22\"\n"
                  "call d EnableSRQ 2\n"),
              (Lines{"d.Connect = empty", "d.EnableSRQ = empty"}));
    srq(22);
    EXPECT_EQ(await_lines(1), Lines{"d.IIOEvents event 1(\"Bench\", 65)"});
    EXPECT_EQ(run("call d EnableSRQ 1\n"
                  "call d WaitOnSRQ 0\n"),
              (Lines{"d.EnableSRQ = empty",
                     "d.WaitOnSRQ failed 0x80040501: No SRQ's detected, timeout occurred!"}))
        << "fired only: nothing was queued";
}

// A sink of the SRQ event that waits on the queue finds the entry already there.
class WaitingSink final : public com::EventSink {
public:
    explicit WaitingSink(IDispatch* object) : EventSink(IID_IIOEvents), object_(object) {}
    std::atomic<int> got{-1};

protected:
    HRESULT on_event(DISPID id, const DISPPARAMS&) override {
        if (id != 1) return S_OK;
        VARIANT timeout = com::Variant::i4(0).detach();
        com::Variant result;
        if (com::invoke_by_name(object_, u"WaitOnSRQ", DISPATCH_METHOD, {&timeout, 1}, &result) ==
            S_OK)
            got = result.bVal;
        else got = -2;
        return S_OK;
    }

private:
    IDispatch* object_;
};

TEST_F(GpibBus, QueuedAndFiredTheEntryIsThereWhenTheEventArrives) {
    run("create d QVIO.GPIB.1\n"
        "call d Connect \"GPIB0::22\"\n"
        "call d EnableSRQ 3\n");
    IDispatch* object = script_->object("d");
    com::ComPtr<WaitingSink> sink(new WaitingSink(object));
    DWORD cookie = 0;
    ASSERT_EQ(com::advise(object, IID_IIOEvents, sink.get(), &cookie), S_OK);
    srq(22);
    for (int i = 0; i < 3000 && sink->got == -1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sink->got, 65);
    EXPECT_EQ(com::unadvise(object, IID_IIOEvents, cookie), S_OK);
}

// A sink that lets go of the client's last reference while the SRQ event is delivered.
class ReleasingSink final : public com::EventSink {
public:
    explicit ReleasingSink(IDispatch* object) : EventSink(IID_IIOEvents), object_(object) {}
    std::atomic<bool> released{false};

protected:
    HRESULT on_event(DISPID id, const DISPPARAMS&) override {
        if (id == 1 && object_) {
            object_.reset();
            released = true;
        }
        return S_OK;
    }

private:
    com::ComPtr<IDispatch> object_;
};

// The object then ends on the library's handler thread, which closes its session and
// releases the library from inside the library's own callback; the module may be unloaded
// at once. The handler thread must come back unharmed and the server must work on.
TEST_F(GpibBus, AnObjectReleasedDuringItsEventEndsOnTheHandlerThreadUnharmed) {
    run("create d QVIO.GPIB.1\n"
        "call d Connect \"GPIB0::22\"\n"
        "call d EnableSRQ 2\n");
    com::ComPtr<ReleasingSink> sink(new ReleasingSink(object("d")));
    DWORD cookie = 0;
    ASSERT_EQ(com::advise(object("d"), IID_IIOEvents, sink.get(), &cookie), S_OK);
    run("release d\n");
    srq(22);
    for (int i = 0; i < 3000 && !sink->released; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(sink->released);
    // The handler thread returns through the library while the module is let go here.
    for (int i = 0; i < 20; ++i) {
        CoFreeUnusedLibraries();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(run("create e QVIO.GPIB.1\n"
                  "call e Connect \"GPIB0::22\"\n"
                  "call e EnableSRQ 1\n"),
              (Lines{"e.Connect = empty", "e.EnableSRQ = empty"}));
    srq(22);
    EXPECT_EQ(run("call e WaitOnSRQ 20000\n"), Lines{"e.WaitOnSRQ = 65"});
}

// Objects that come and go on several threads, none held across: the library they bind
// stays bound for the process, so no thread enters it while another unloads it.
TEST_F(GpibBus, ObjectsComingAndGoingOnSeveralThreadsShareOneBinding) {
    constexpr int kThreads = 4, kCycles = 25;
    std::vector<Lines> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&seen, t] {
            comscript::Recorder recorder;
            for (int i = 0; i < kCycles; ++i) {
                comscript::Script script(recorder.printer());
                script.run(
                    "create x QVIO.GPIB.1\n"
                    "call x Connect \"GPIB0::" +
                    std::to_string(t % 2 ? 5 : 22) +
                    "\"\n"
                    "release x\n");
            }
            seen[size_t(t)] = recorder.take();
        });
    for (auto& thread : threads) thread.join();
    for (const Lines& lines : seen) EXPECT_EQ(lines, Lines(kCycles, "x.Connect = empty"));
}

TEST_F(GpibBus, ARequestReachesOnlyTheObjectOfItsDeviceOnce) {
    run("create a QVIO.GPIB.1\n"
        "create b QVIO.GPIB.1\n"
        "call a Connect \"GPIB0::5\"\n"
        "call b Connect \"GPIB0::22\"\n"
        "call a EnableSRQ 1\n"
        "call b EnableSRQ 1\n");
    srq(5);
    EXPECT_EQ(run("call a WaitOnSRQ 20000\n"
                  "call b WaitOnSRQ 300\n"
                  "call a WaitOnSRQ 300\n"),
              (Lines{"a.WaitOnSRQ = 65",
                     "b.WaitOnSRQ failed 0x80040501: No SRQ's detected, timeout occurred!",
                     "a.WaitOnSRQ failed 0x80040501: No SRQ's detected, timeout occurred!"}));
    srq(22);
    EXPECT_EQ(run("call b WaitOnSRQ 20000\n"
                  "call a WaitOnSRQ 300\n"),
              (Lines{"b.WaitOnSRQ = 65",
                     "a.WaitOnSRQ failed 0x80040501: No SRQ's detected, timeout occurred!"}));
}

// Two objects on one device, each by its own spelling of it: one poll serves the request and
// its byte reaches both, each as its event and its queue entry; also when the request follows
// the second object's own Output.
TEST_F(GpibBus, ARequestReachesEveryObjectOfItsDeviceWithItsByte) {
    EXPECT_EQ(run("create a QVIO.GPIB.1\n"
                  "create b QVIO.GPIB.1\n"
                  "put a InstanceName \"A\"\n"
                  "put b InstanceName \"B\"\n"
                  "advise a IIOEvents\n"
                  "advise b IIOEvents\n"
                  "call a Connect \"GPIB0::5\"\n"
                  "call b Connect \"gpib0,5\"\n"
                  "call a EnableSRQ 3\n"
                  "call b EnableSRQ 3\n"),
              (Lines{"a.Connect = empty", "b.Connect = empty", "a.EnableSRQ = empty",
                     "b.EnableSRQ = empty"}));
    for (const char* before : {"", "call b Output \"*CLS\"\n"}) {
        run(before);
        bus_log();
        srq(5);
        Lines events = await_lines(2);
        std::sort(events.begin(), events.end());
        EXPECT_EQ(events,
                  (Lines{"a.IIOEvents event 1(\"A\", 65)", "b.IIOEvents event 1(\"B\", 65)"}))
            << before;
        EXPECT_EQ(run("call a WaitOnSRQ 20000\n"
                      "call b WaitOnSRQ 20000\n"
                      "call b WaitOnSRQ 200\n"),
                  (Lines{"a.WaitOnSRQ = 65", "b.WaitOnSRQ = 65",
                         "b.WaitOnSRQ failed 0x80040501: No SRQ's detected, timeout occurred!"}))
            << before;
        const Lines log = bus_log();
        EXPECT_EQ(std::count(log.begin(), log.end(), "SPE"), 1) << before;
    }
}

TEST_F(GpibBus, TheFiftyFirstQueuedRequestIsDroppedAndFiftyComeInOrder) {
    run("create d QVIO.GPIB.1\n"
        "call d Connect \"GPIB1::23\"\n"
        "call d EnableSRQ 1\n");
    bus_log(1);
    // Serial polls on the bus so far; the log is read, never cleared, so no line is lost
    // between a read and a clear.
    const auto polls = [&] {
        std::string text(1 << 16, '\0');
        text.resize(size_t(std::max<long>(0, read_log_(1, text.data(), long(text.size())))));
        size_t count = 0;
        for (size_t at = 0; (at = text.find("SPD\n", at)) != std::string::npos; at += 4) ++count;
        return count;
    };
    for (int i = 0; i < 51; ++i) {
        ASSERT_EQ(request_(1, 23, -1, i), 0);
        // Handled once the request's serial poll is on the bus.
        const size_t expected = size_t(i) + 1;
        for (auto deadline = std::chrono::steady_clock::now() + 30s;
             polls() < expected && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(2ms);
        ASSERT_EQ(polls(), expected) << i;
    }
    std::string script;
    Lines expected;
    for (int i = 0; i < 50; ++i) {
        script += "call d WaitOnSRQ 0\n";
        expected.push_back("d.WaitOnSRQ = " + std::to_string(0x40 | i));
    }
    script += "call d WaitOnSRQ 0\ncall d DiscardSRQs\n";
    expected.push_back("d.WaitOnSRQ failed 0x80040501: No SRQ's detected, timeout occurred!");
    expected.push_back("d.DiscardSRQs = empty");
    EXPECT_EQ(run(script), expected);
}

TEST_F(GpibBus, TheHandlerWritesItsLinesAndAFailedPollQueuesOne) {
    // A board session cannot be polled: the handler reports it and queues 1.
    EXPECT_EQ(run("create d QVIO.GPIB.1\n"
                  "call d Connect \"GPIB0\"\n"
                  "call d EnableSRQ 1\n"
                  "advise d IIOEvents\n"
                  "put d LogInterface True\n"),
              (Lines{"d.Connect = empty", "d.EnableSRQ = empty"}));
    srq(22);
    const Lines lines = await_lines(2);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "d.IIOEvents event 3(\"QVIO1\", \"SRQ Occurred!\\n\")");
    EXPECT_EQ(lines[1], "d.IIOEvents event 3(\"QVIO1\", \"SerialPoll Failed!\\n\")");
    run("put d LogInterface False\n");
    EXPECT_EQ(run("call d WaitOnSRQ 20000\n"), Lines{"d.WaitOnSRQ = 1"});
    run("call d DisableSRQ 0\n");

    // A device session: the poll succeeds.
    run("call d Connect \"GPIB0::22\"\n"
        "call d DiscardSRQs\n"
        "call d EnableSRQ 1\n"
        "put d LogInterface True\n");
    recorder_.take();
    srq(22);
    EXPECT_EQ(await_lines(1), Lines{"d.IIOEvents event 3(\"QVIO1\", \"SRQ Occurred!\\n\")"});
}

// Objects closed, reconnected and released while their requests are being delivered on the
// driver's thread (ThreadSanitizer watches the hand-over).
TEST_F(GpibBus, ClosingAndReleasingWhileRequestsAreDeliveredIsClean) {
    std::atomic<bool> stop{false};
    std::thread requests([&] {
        while (!stop) {
            srq(5);
            srq(22);
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int round = 0; round < 20; ++round) {
        run("create a QVIO.GPIB.1\n"
            "create b QVIO.GPIB.1\n"
            "advise a IIOEvents\n"
            "put a LogInterface True\n"
            "call a Connect \"GPIB0::5\"\n"
            "call b Connect \"GPIB0::22\"\n"
            "call a EnableSRQ 3\n"
            "call b EnableSRQ 1\n"
            "wait 3\n"
            "call b Connect \"GPIB0::22\"\n"
            "release a\n"
            "wait 2\n"
            "release b\n");
    }
    stop = true;
    requests.join();
    recorder_.take();
    EXPECT_EQ(run("create c QVIO.GPIB.1\n"
                  "call c Connect \"GPIB0::22\"\n"),
              Lines{"c.Connect = empty"});
}

// ---- bus members ------------------------------------------------------------------------

TEST_F(GpibBus, BusTriggerSendsTheListOrRefusesIt) {
    run("create d QVIO.GPIB.1\n"
        "call d Connect \"GPIB0::22\"\n");
    const Lines get_5_7{"UNL", "MLA5", "MLA7", "GET"};
    std::string over_30 = "longs(";
    for (int i = 0; i < 30; ++i) over_30 += "1,";
    over_30 += "-1)";
    const struct {
        std::string argument;
        Lines result;
        Lines log;
    } cases[] = {
        {"shorts(5,7,-1)", {"d.BusTrigger = empty"}, get_5_7},
        {"longs(5,40,7,-1)", {"d.BusTrigger = empty"}, get_5_7},
        {"shorts(-1)", {"d.BusTrigger = empty"}, {"UNL", "GET"}},
        {"shorts(5,7)",
         {"d.BusTrigger failed 0x80040500: Address list not terminated with -1."},
         {}},
        {over_30, {"d.BusTrigger failed 0x80040500: Address list not terminated with -1."}, {}},
        {"bytes(5,7)",
         {"d.BusTrigger failed 0x80040500: Unsupported Data type for argument conversion."},
         {}},
        {"5", {"d.BusTrigger failed 0x80040500: Addresses Must be an array!"}, {}},
        {"", {"d.BusTrigger = empty"}, {"GET"}},  // a trigger of the addressed listeners
    };
    bus_log();
    for (const auto& c : cases) {
        EXPECT_EQ(run("call d BusTrigger " + c.argument + "\n"), c.result) << c.argument;
        EXPECT_EQ(bus_log(), c.log) << c.argument;
    }
}

TEST_F(GpibBus, CommandsControlAndTheirRefusals) {
    run("create d QVIO.GPIB.1\n"
        "call d Connect \"GPIB0::22\"\n");
    bus_log();
    EXPECT_EQ(run("call d SendCommand bytes(63,37) 10\n"
                  "call d SendCommand shorts(63) 1\n"
                  "call d GPIBControl 2 0\n"
                  "call d WriteBytes 3 bytes(65,66,67)\n"
                  "call d GPIBControl 3 0\n"),
              (Lines{"d.SendCommand = empty",
                     "d.SendCommand failed 0x80040500: Invalid type for command.",
                     "d.GPIBControl = empty", "d.WriteBytes = empty",
                     "d.GPIBControl failed 0x80040500: Error::Unknown GPIB Control request."}));
    const Lines log = bus_log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(Lines(log.begin(), log.begin() + 2), (Lines{"UNL", "MLA5"}));
    EXPECT_EQ(log.back(), "DATA \"ABC\"") << "written without END";

    EXPECT_EQ(run("call d Remote\n"), Lines{"d.Remote = empty"});
    EXPECT_EQ(device(22).remote, 1);
    EXPECT_EQ(run("call d Local\n"), Lines{"d.Local = empty"});
    EXPECT_EQ(device(22).remote, 0);
    EXPECT_EQ(run("call d LocalLockOut\n"), Lines{"d.LocalLockOut = empty"});
    EXPECT_EQ(device(22).lockout, 1);
    const int triggers = device(22).triggers;
    EXPECT_EQ(run("call d Trigger\n"), Lines{"d.Trigger = empty"});
    EXPECT_EQ(device(22).triggers, triggers + 1);
}

TEST_F(GpibBus, LinesStatusLocksAndControl) {
    EXPECT_EQ(run("create d QVIO.GPIB.1\n"
                  "call d GPIBStatus 8\n"
                  "call d Connect \"GPIB0::22\"\n"
                  "call d GPIBStatus 8\n"
                  "put d ATN True\n"
                  "get d ATN\n"
                  "put d ATN False\n"
                  "get d ATN\n"
                  "put d REN True\n"
                  "get d REN\n"
                  "put d REN False\n"
                  "get d REN\n"
                  "call d SerialPoll\n"),
              (Lines{"d.GPIBStatus = 0", "d.Connect = empty", "d.GPIBStatus = 21", "d.ATN = True",
                     "d.ATN = False", "d.REN = True", "d.REN = False", "d.SerialPoll = 0"}));
    // The board locked through one object keeps another object's device out until unlocked.
    EXPECT_EQ(run("create e QVIO.GPIB.1\n"
                  "call e Connect \"GPIB0::5\"\n"
                  "put e Timeout 200\n"
                  "call d GPIBLock\n"
                  "call e Trigger\n"
                  "call d GPIBUnlock\n"
                  "call e Trigger\n"
                  "call d GPIBUnlock\n"),
              (Lines{"e.Connect = empty", "d.GPIBLock = empty",
                     "e.Trigger failed 0x80040501: Timeout occurred", "d.GPIBUnlock = empty",
                     "e.Trigger = empty", "d.GPIBUnlock failed 0x80040500: Interface not locked"}));
    // Control passed away, then taken back with an interface clear.
    EXPECT_EQ(run("call d PassControl 5\n"
                  "call d GPIBStatus 5\n"
                  "call d GPIBControl 1 0\n"
                  "call d GPIBStatus 5\n"),
              (Lines{"d.PassControl = empty", "d.GPIBStatus = 0", "d.GPIBControl = empty",
                     "d.GPIBStatus = 1"}));
}

// A bus locked by one object bounds every call of another by that object's Timeout, also on a
// single thread, where a wait without limit could never end.
TEST_F(GpibBus, AnotherObjectsBusLockEndsEveryCallWithinItsTimeout) {
    EXPECT_EQ(run("create a QVIO.GPIB.1\n"
                  "call a Connect \"GPIB0::22\"\n"
                  "create c QVIO.GPIB.1\n"
                  "put c Timeout 300\n"
                  "call c Connect \"GPIB0::5\"\n"
                  "call a GPIBLock\n"),
              (Lines{"a.Connect = empty", "c.Connect = empty", "a.GPIBLock = empty"}));
    const auto start = std::chrono::steady_clock::now();
    const Lines lines =
        run("create b QVIO.GPIB.1\n"
            "put b Timeout 300\n"
            "call b Connect \"GPIB0::5\"\n"
            "call b Query \"*IDN?\"\n"
            "call b Trigger\n"
            "call b Find \"GPIB0\" 0 missing\n"
            "call c LocalLockOut\n"
            "call c BusTrigger\n"
            "put c REN True\n"
            "call c GPIBStatus 9\n"
            "call c SendCommand bytes(63) 1\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    const std::string timeout = " failed 0x80040501: Timeout occurred";
    EXPECT_EQ(lines, (Lines{"b.Connect" + timeout,
                            "b.Query failed 0x80040500: Session is not active, available, or "
                            "does not exist.",
                            "b.Trigger failed 0x80040500: Connection has not been established.",
                            "b.Find = empty 3=nothing", "c.LocalLockOut" + timeout,
                            "c.BusTrigger" + timeout, "c.REN" + timeout, "c.GPIBStatus" + timeout,
                            "c.SendCommand" + timeout}));
    EXPECT_EQ(run("call a GPIBUnlock\n"
                  "call b Connect \"GPIB0::5\"\n"
                  "call c GPIBStatus 8\n"),
              (Lines{"a.GPIBUnlock = empty", "b.Connect = empty", "c.GPIBStatus = 21"}));
}

TEST_F(GpibBus, WithoutASessionAndNotImplemented) {
    EXPECT_EQ(run("create d QVIO.GPIB.1\n"
                  "call d Trigger\n"
                  "get d ATN\n"
                  "call d SendCommand bytes(1) 1\n"
                  "call d EnableInterrupt 1 1\n"
                  "call d WaitOnInterrupt 0 0 0\n"
                  "call d Connect \"GPIB0::22\"\n"
                  "put d PrimaryAddress 5\n"
                  "put d SecondaryAddress 1\n"),
              (Lines{"d.Trigger failed 0x80040500: Connection has not been established.",
                     "d.ATN failed 0x80040500: Connection has not been established.",
                     "d.SendCommand failed 0x80040500: Connection has not been established.",
                     "d.EnableInterrupt failed 0x80004001: Not Implemented",
                     "d.WaitOnInterrupt failed 0x80004001: Not Implemented", "d.Connect = empty",
                     "d.PrimaryAddress failed 0x80040500: Must close session before changing "
                     "Primary Address.",
                     "d.SecondaryAddress failed 0x80040500: Must close session before changing "
                     "Secondary Address."}));
}

// A board or address that is not a whole number in its range names no instrument: the
// Connect fails, nothing stays open (an open session would keep its addresses), and
// CanHandleConnectionName says the same of every name.
TEST_F(GpibBus, MalformedNamesOpenNothing) {
    const char* const names[] = {
        "\"GPIB70000::22\"",    "\"GPIB0::99999\"",     "\"GPIB0::-5\"",          "\"GPIB0::22x\"",
        "\"GPIB0::22\\u00e9\"", "\"GPIB0::22\\u0416\"", "\"GPIB0::22\\x00junk\"", "\"GPIB0::31\"",
        "\"GPIB0::22::31\"",    "\"GPIBX::22\""};
    run("create d QVIO.GPIB.1\n");
    for (const char* name : names) {
        const Lines lines = run(std::string("call d Connect \"GPIB0::5\"\n"
                                            "call d Connect ") +
                                name +
                                "\n"
                                "put d BoardNumber 1\n"
                                "call d CanHandleConnectionName " +
                                name +
                                "\n"
                                "call d CanHandleConnectionName \"GPIB0::22\"\n");
        // The put prints nothing when it is taken: a refusal would be a line of its own.
        ASSERT_EQ(lines.size(), 4u) << name << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[1].rfind("d.Connect failed 0x80040500: ", 0), 0u) << name << lines[1];
        EXPECT_EQ(lines[2], "d.CanHandleConnectionName = False") << name;
        EXPECT_EQ(lines[3], "d.CanHandleConnectionName = True") << name;
    }
    EXPECT_EQ(run("put d InstanceName \"a\\x00b\"\nget d InstanceName\n"),
              Lines{"d.InstanceName = \"a\\x00b\""});
}

// The names clients gave, on a bus where board 1 sits at its own address 0: each opens device
// 22 (a write reaches it) or fails with "Invalid address" and closes what was open; and
// CanHandleConnectionName answers as Connect did.
class GpibNames : public GpibBus {
protected:
    GpibNames() { board1_pad_ = 0; }
};

TEST_F(GpibNames, EachNameOpensDevice22OrNothing) {
    run("create d QVIO.GPIB.1\n");
    for (const auto& c : ioservers::testing::kGpibNameCases) {
        const std::string name = std::string("\"") + c.name + "\"";
        const int before = device(22).messages;
        const Lines lines = run("call d Connect \"GPIB0::5\"\ncall d Connect " + name +
                                "\nput d BoardNumber 1\ncall d Output \"*CLS\"\n"
                                "call d CanHandleConnectionName " +
                                name + "\n");
        if (c.opens_device_22) {
            EXPECT_EQ(lines, (Lines{"d.Connect = empty", "d.Connect = empty",
                                    "d.BoardNumber failed 0x80040500: Must close session before "
                                    "changing Board Number.",
                                    "d.Output = empty", "d.CanHandleConnectionName = True"}))
                << c.name;
            EXPECT_EQ(device(22).messages, before + 1) << c.name;
        } else {
            ASSERT_EQ(lines.size(), 4u) << c.name << ::testing::PrintToString(lines);
            EXPECT_EQ(lines[1], "d.Connect failed 0x80040500: Invalid address") << c.name;
            EXPECT_EQ(lines[2].rfind("d.Output failed 0x80040500", 0), 0u) << c.name << lines[2];
            EXPECT_EQ(lines[3], "d.CanHandleConnectionName = False") << c.name;
            EXPECT_EQ(device(22).messages, before) << c.name;
        }
    }
}

// A name that gives no board (the library's unit numbers 7 to 9 are boards 0 to 2) opens a
// board all the same: after Connect the addresses are the opened ones, not those put before.
TEST_F(GpibBus, ANameWithoutABoardLeavesTheOpenedBoardInTheProperties) {
    struct Case {
        const char* name;
        int board, primary;
    } const cases[] = {{"7,22", 0, 22}, {"8,3", 1, 3}, {"7", 0, -1}, {"9", 2, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = (c.board + 1) % 3;
        EXPECT_EQ(run("create d QVIO.GPIB.1\nput d BoardNumber " + std::to_string(before) +
                      "\nput d PrimaryAddress 4\ncall d Connect \"" + c.name +
                      "\"\nget d BoardNumber\nget d PrimaryAddress\n"),
                  (Lines{"d.Connect = empty", "d.BoardNumber = " + std::to_string(c.board),
                         "d.PrimaryAddress = " + std::to_string(c.primary)}));
    }
}

// ---- listener search -------------------------------------------------------------------

// An early-bound client's [out] parameters are written, never read or freed: Find's array,
// InitializationProperties' and Query's VARIANTs.
TEST_F(GpibBus, OutParametersAreWrittenNeverRead) {
    run("create d QVIO.GPIB.1\n");
    com::ComPtr<IIO> io;
    ASSERT_EQ(object("d")->QueryInterface(IID_IIO, io.put_void()), S_OK);
    for (const char* expression : {"GPIB0", "COM1"}) {
        LONG count = -1;
        SAFEARRAY* addresses = reinterpret_cast<SAFEARRAY*>(uintptr_t(0x5a5a5a5a5a5a));
        const com::Bstr text = com::Bstr::latin1(expression);
        EXPECT_EQ(io->Find(text.get(), &count, &addresses), S_OK) << expression;
        if (count > 0) {
            EXPECT_EQ(com::element_count(addresses), ULONG(count));
            SafeArrayDestroy(addresses);
        }
    }
    ioservers::testing::expect_out_variants_written_never_read(io.get());
}

TEST_F(GpibBus, FindSearchesOneBoardOrAll) {
    EXPECT_EQ(
        run("create d QVIO.GPIB.1\n"
            "call d Find \"GPIB0\" 0 missing\n"
            "call d Find \"GPIB2\" 0 missing\n"
            "call d Find \"gpib0\" 0 missing\n"
            "call d Find \"COM1\" 0 missing\n"
            "call d Find \"GPIB\" 0 missing\n"
            "call d Find \"GPIBx\" 0 missing\n"
            "get d Timeout\n"),
        (Lines{"d.Find = empty 2=2 3=texts(\"GPIB0::5::INSTR\",\"GPIB0::22::INSTR\")",
               "d.Find = empty 2=1 3=texts(\"GPIB2\")",
               "d.Find = empty 2=2 3=texts(\"gpib0,5\",\"gpib0,22\")", "d.Find = empty 3=nothing",
               "d.Find failed 0x80040503: Incorrect GPIB expression, must be in form of "
               "\"GPIB[0-9][*]\".",
               "d.Find failed 0x80040503: Incorrect GPIB expression, must be in form of "
               "\"GPIB[0-9][*]\".",
               "d.Timeout = 5000"}));
    // The board at 30 is probed at 0 to 29.
    bus_log(1);
    EXPECT_EQ(run("call d Find \"GPIB1\" 0 missing\n"),
              Lines{"d.Find = empty 2=2 3=texts(\"GPIB1::3::INSTR\",\"GPIB1::23::INSTR\")"});
    const Lines log = bus_log(1);
    EXPECT_NE(std::find(log.begin(), log.end(), "MLA29"), log.end());
    EXPECT_EQ(std::find(log.begin(), log.end(), "MLA30"), log.end());

    EXPECT_EQ(run("call d Find \"gpib*\" 0 missing\n"
                  "get d Timeout\n"
                  "call d Connect \"GPIB0::22\"\n"
                  "call d Find \"GPIB0\" 0 missing\n"
                  "call d SerialPoll\n"),
              (Lines{"d.Find = empty 2=5 3=texts(\"GPIB0::5::INSTR\",\"GPIB0::22::INSTR\","
                     "\"GPIB1::3::INSTR\",\"GPIB1::23::INSTR\",\"GPIB2\")",
                     "d.Timeout = 10000", "d.Connect = empty",
                     "d.Find failed 0x80040500: Must close the session before object can be used "
                     "for Find().",
                     "d.SerialPoll = 0"}))
        << "after a search the object connects normally; a connected one keeps its session";
}

// A board reached through a Devices alias: the names found are the library's own, which
// Connect opens; the alias itself is no interface name the library knows.
TEST_F(GpibBus, FindUnderADevicesAliasGivesNamesConnectTakes) {
    std::ofstream(hive_.folder() + "/HKEY_LOCAL_MACHINE.reg", std::ios::app)
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion\\Devices]\n"
        << "\"GPIB5\"=\"gpib1\"\n\"GPIB6\"=\"gpib0,22\"\n";
    EXPECT_EQ(run("create d QVIO.GPIB.1\n"
                  "call d Find \"GPIB5\" 0 missing\n"
                  "call d Find \"GPIB6\" 0 missing\n"),
              (Lines{"d.Find = empty 2=2 3=texts(\"gpib1,3\",\"gpib1,23\")",
                     "d.Find = empty 2=2 3=texts(\"gpib0,5\",\"gpib0,22\")"}));
    const struct {
        const char* name;
        int board, pad;
    } found[] = {{"gpib1,3", 1, 3}, {"gpib1,23", 1, 23}, {"gpib0,5", 0, 5}, {"gpib0,22", 0, 22}};
    for (const auto& f : found) {
        bus_log(f.board);
        EXPECT_EQ(run("call d Connect \"" + std::string(f.name) + "\"\ncall d SerialPoll\n"),
                  (Lines{"d.Connect = empty", "d.SerialPoll = 0"}))
            << f.name;
        const Lines log = bus_log(f.board);
        EXPECT_NE(std::find(log.begin(), log.end(), "MTA" + std::to_string(f.pad)), log.end())
            << f.name << " polls the device it names";
    }
}

}  // namespace

namespace {

// Both servers on one bus: board 0 (own address 21) with devices at 5, 22 and 6 with
// secondary 0; board 1 (own address 30) with one at 0 and 3.
class BothServersNames : public GpibBus {
protected:
    struct Device {
        int board, pad, sad;
    };
    static constexpr Device kDevices[] = {
        {0, 5, -1}, {0, 22, -1}, {0, 6, 0}, {1, 0, -1}, {1, 3, -1}};

    void SetUp() override {
        GpibBus::SetUp();
        std::ofstream(hive_.folder() + "/gpib.conf")
            << "board 0 pad=21 timeout=11\n"
            << "device A board=0 pad=5 kind=generic\n"
            << "device B board=0 pad=22 kind=generic\n"
            << "device C board=0 pad=6 sad=0 kind=generic\n"
            << "board 1 pad=30 timeout=11\n"
            << "device D board=1 pad=0 kind=generic\n"
            << "device E board=1 pad=3 kind=generic\n";
        const auto load = sim_.bind<decltype(&GpibSimLoadConfig)>("GpibSimLoadConfig");
        ASSERT_EQ(load((hive_.folder() + "/gpib.conf").c_str()), 0);
        ASSERT_EQ(comscript::comreg(COMREG_PATH, QVNI488_PATH).status, 0);
        run("create q QVIO.GPIB.1\ncreate n NI488.GPIB.1\n");
    }
    std::vector<int> messages() {
        std::vector<int> counts;
        for (const Device& d : kDevices) {
            GpibSimDeviceState state{};
            EXPECT_EQ(device_state_(d.board, d.pad, d.sad, &state), 0);
            counts.push_back(state.messages);
        }
        return counts;
    }
    // What one object does with the name: Connect's line, the devices a write reached,
    // CanHandleConnectionName's answer and the addresses it then holds.
    struct Outcome {
        bool opened;
        std::vector<int> reached;
        bool can_handle;
        Lines addresses;
    };
    Outcome try_name(const std::string& object, const std::string& name) {
        const std::string o = object;
        run("call " + o + " Connect \"GPIB0::5\"\n");
        const std::vector<int> before = messages();
        Outcome out;
        out.opened =
            run("call " + o + " Connect \"" + name + "\"\n") == Lines{o + ".Connect = empty"};
        run("call " + o + " Output \"*CLS\"\n");
        const std::vector<int> after = messages();
        for (size_t i = 0; i < after.size(); ++i)
            if (after[i] != before[i]) out.reached.push_back(int(i));
        if (out.opened) {
            for (const char* property : {"BoardNumber", "PrimaryAddress", "SecondaryAddress"}) {
                const Lines got = run("get " + o + " " + property + "\n");
                out.addresses.push_back(got.empty() ? "" : got[0].substr(o.size()));
            }
        }
        out.can_handle = run("call " + o + " CanHandleConnectionName \"" + name + "\"\n") ==
                         Lines{o + ".CanHandleConnectionName = True"};
        return out;
    }
};

// Names made from the grammar: each board spelling, each form, each address pair. A name
// reaches exactly the device it designates on both servers (a board alone none), or fails on
// both, and both then hold the same addresses.
TEST_F(BothServersNames, ANameMeansTheSameOnBothServers) {
    struct Board {
        const char* text;
        int number;
    } const boards[] = {{"GPIB0", 0}, {"gpib0", 0}, {"Gpib0", 0}, {"gpib00", 0},
                        {"GPIB1", 1}, {"gpib1", 1}, {"GPIB", 0}};
    struct Addresses {
        int primary, secondary;
    } const addresses[] = {{-1, -1}, {22, -1}, {5, -1}, {6, 0},   {6, -1},
                           {22, 0},  {0, -1},  {3, -1}, {21, -1}, {30, -1}};
    int opened = 0;
    for (const Board& b : boards) {
        for (const Addresses& a : addresses) {
            for (const char* form : {"::", "::INSTR", ","}) {
                const bool library = form[0] == ',';
                if (library && std::strcmp(b.text, "GPIB") == 0) continue;  // no board named
                const std::string separator = library ? "," : "::";
                std::string name = b.text;
                if (a.primary != -1) name += separator + std::to_string(a.primary);
                if (a.secondary != -1) name += separator + std::to_string(a.secondary);
                if (std::strcmp(form, "::INSTR") == 0) name += "::INSTR";
                SCOPED_TRACE(name);
                const Outcome q = try_name("q", name), n = try_name("n", name);
                EXPECT_EQ(q.opened, n.opened);
                EXPECT_EQ(q.can_handle, q.opened);
                EXPECT_EQ(n.can_handle, n.opened);
                EXPECT_EQ(q.addresses, n.addresses);
                std::vector<int> designated;
                for (size_t i = 0; i < std::size(kDevices); ++i) {
                    const Device& d = kDevices[i];
                    // A device without secondary takes a secondary's messages, as on a bus.
                    if (a.primary != -1 && d.board == b.number && d.pad == a.primary &&
                        (d.sad == a.secondary || (d.sad == -1 && a.secondary != -1)))
                        designated.push_back(int(i));
                }
                EXPECT_EQ(q.reached, designated);
                EXPECT_EQ(n.reached, designated);
                opened += q.opened;
            }
        }
    }
    EXPECT_GT(opened, 0);
}

}  // namespace
