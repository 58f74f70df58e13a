// The bus as the environment configures it, and how users find the library.
#include "gpib_fixture.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace gpib::test {
namespace {

using ::testing::EndsWith;

// Relies on the configuration the environment supplies: two boards, with SCOPE on board 1. The bus
// must still be the one loaded at the start, since other tests here load their own.
TEST(GpibSetup, TheConfigurationNamedByTheEnvironmentIsTheBus) {
    const Api& gpib = gpib_api();
    EXPECT_EQ(gpib.ibfindA("GPIB1"), 1);
    // None of the answers expected below is -1, so a first ibask that stores nothing is noticed.
    int value = -1;
    gpib.ibask(1, IbaSC, &value);
    EXPECT_EQ(value, 0);
    gpib.ibask(1, IbaPAD, &value);
    EXPECT_EQ(value, 2);

    const int scope = gpib.ibfindA("SCOPE");
    ASSERT_GE(scope, 10);
    gpib.ibask(scope, IbaTMO, &value);
    EXPECT_EQ(value, T1s) << "a named device takes its board's time limit";
    gpib.ibask(scope, IbaBNA, &value);
    EXPECT_EQ(value, 1);

    // Board 1 is not system controller, so it never became controller in charge.
    EXPECT_EQ(gpib.ibwrt(scope, "x", 1) & ERR, ERR);
    EXPECT_EQ(gpib.error(), ECIC);
    // Sending interface clear needs the system controller, hence ESAC here where the write above
    // gave ECIC.
    EXPECT_EQ(gpib.ibsic(1) & ERR, ERR);
    EXPECT_EQ(gpib.error(), ESAC);

    // Board 0 has no devices: nothing takes a command.
    const char unl = 0x3F;
    EXPECT_EQ(gpib.ibcmd(0, &unl, 1) & ERR, ERR);
    EXPECT_EQ(gpib.error(), ENOL);
    EXPECT_EQ(gpib.ibfindA("GPIB2"), -1);
    EXPECT_EQ(gpib.error(), ENEB);
}

// A null path makes the library consult the variable, so it is removed first. The removal holds
// for the whole process, not just this test.
TEST(GpibSetup, WithoutAConfigurationThereIsOneBareBoard) {
    const Api& gpib = gpib_api();
    ASSERT_EQ(unsetenv("VORN_GPIB_CONFIG"), 0);
    ASSERT_EQ(gpib.GpibSimLoadConfig(nullptr), 0);
    EXPECT_EQ(gpib.ibfindA("GPIB0"), 0);
    // A wait mask of 0 returns the present status without waiting, which shows the default board
    // is already controller in charge.
    EXPECT_NE(gpib.ibwait(0, 0) & CIC, 0);
    EXPECT_EQ(gpib.ibfindA("GPIB1"), -1);
}

TEST(GpibSetup, AConfigurationThatIsAFolderGivesAMessage) {
    const Api& gpib = gpib_api();
    const char* folder = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, as it does in TempFile.
    const std::string path = folder && *folder ? folder : "/tmp";
    ASSERT_EQ(setenv("VORN_GPIB_CONFIG", path.c_str(), 1), 0);
    EXPECT_EQ(gpib.GpibSimLoadConfig(nullptr), -1);
    EXPECT_EQ(std::string(gpib.GpibSimConfigError()), path + ": cannot be read: Is a directory");
}

// A garbage file's bytes are quoted in the message with their control characters escaped.
TEST(GpibSetup, AGarbageConfigurationIsQuotedWithoutControlCharacters) {
    const Api& gpib = gpib_api();
    const char* folder = std::getenv("TMPDIR");
    const std::string path = std::string(folder && *folder ? folder : "/tmp") + "/garbage.conf";
    {
        std::ofstream out(path, std::ios::binary);
        out << "board 0\ndevice X pad=1 kind=\x1b[2J\x07\x7f";
    }
    EXPECT_EQ(gpib.GpibSimLoadConfig(path.c_str()), -1);
    const std::string message = gpib.GpibSimConfigError();
    std::remove(path.c_str());
    EXPECT_THAT(message, ::testing::HasSubstr("\\x1b[2J\\x07\\x7f"));
    // Where char is signed, bytes from 0x80 up are negative and fail this check too, so the
    // message must be plain ASCII.
    for (const char c : message) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << int(c);
    ASSERT_EQ(gpib.GpibSimLoadConfig(std::getenv("VORN_GPIB_CONFIG")), 0);
}

// The variable's value comes back as it stands, without a check that the file exists. Without the
// variable the path is built relative to the caller's folder, and that one must be readable.
TEST(GpibLoader, ThePathComesFromTheEnvironmentOrBesideTheCaller) {
    ASSERT_EQ(setenv(kLibraryVariable, "/opt/other/libgpib32.so", 1), 0);
    EXPECT_EQ(resolve_library_path(), "/opt/other/libgpib32.so");
    ASSERT_EQ(unsetenv(kLibraryVariable), 0);
    const std::string beside = resolve_library_path();
    EXPECT_THAT(beside, EndsWith("/../lib/libgpib32.so"));
    EXPECT_EQ(beside.front(), '/');
    EXPECT_EQ(access(beside.c_str(), R_OK), 0) << beside;
}

TEST(GpibLoader, RelativePathsAreRefused) {
    Library library;
    EXPECT_FALSE(library.open("libgpib32.so"));
    EXPECT_FALSE(library.open("lib/libgpib32.so"));
    EXPECT_FALSE(library.open(""));
    EXPECT_THAT(library.error(), ::testing::HasSubstr("absolute"));
    EXPECT_FALSE(library.is_open());
    // With nothing open, bind gives null even for a name the library does export.
    EXPECT_EQ(library.bind<void (*)()>("ibwrt"), nullptr);
}

TEST(GpibClient, LoadsTheLibraryOnceAndBindsEveryCall) {
    std::string error;
    const gpib::Api* api = load_api(&error);
    ASSERT_NE(api, nullptr) << error;
    // The second call passes no error string, so that argument is optional, and it must return the
    // very same table.
    EXPECT_EQ(load_api(), api) << "loaded once for the process";
    EXPECT_NE(api->ibwrt, nullptr);
    EXPECT_NE(api->ThreadIbsta, nullptr);
    EXPECT_NE(api->TriggerList, nullptr);
    ASSERT_NE(api->ibsta, nullptr);
    // The status variables are the library's own: a failing call shows in them.
    EXPECT_EQ(api->ibonl(99, 1) & ERR, ERR);
    EXPECT_EQ(read_status(api->ibsta) & ERR, ERR);
    EXPECT_EQ(read_status(api->iberr), EDVR);
}

// Times round up to the next step: 4 ms takes T10ms and 1001 ms takes T3s, while 1000 ms fits T1s
// exactly. Zero and negative times mean no limit, and times past the longest step, such as 5000000
// ms, are held at T1000s.
TEST(GpibClient, TimeoutCodesTakeTheShortestStepNotShorterThanTheTime) {
    const struct {
        long long ms;
        int code;
    } cases[] = {{-5, TNONE}, {0, TNONE},        {1, T1ms},        {2, T3ms},
                 {3, T3ms},   {4, T10ms},        {999, T1s},       {1000, T1s},
                 {1001, T3s}, {1000000, T1000s}, {5000000, T1000s}};
    for (const auto& c : cases) EXPECT_EQ(timeout_code(c.ms), c.code) << c.ms;
    // Each step's own length must map back to its code. The loop starts at T1ms because shorter
    // steps divide down to 0 ms, which would give TNONE.
    for (int code = T1ms; code <= T1000s; ++code)
        EXPECT_EQ(timeout_code(kTimeoutMicroseconds[static_cast<std::size_t>(code)] / 1000), code);
}

}  // namespace
}  // namespace gpib::test
