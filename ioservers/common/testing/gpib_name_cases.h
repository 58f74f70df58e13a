// Connection names clients gave both GPIB servers, and what each must do with them on a bus
// with a device at 22 of board 0 and board 1 at its own address 0: open device 22, or fail
// with the server's bad-address error and leave nothing open.
#pragma once

namespace ioservers::testing {

#define IOSERVERS_ZEROS_10 "0000000000"
#define IOSERVERS_ZEROS_200                                                                        \
    IOSERVERS_ZEROS_10 IOSERVERS_ZEROS_10 IOSERVERS_ZEROS_10 IOSERVERS_ZEROS_10 IOSERVERS_ZEROS_10 \
        IOSERVERS_ZEROS_10 IOSERVERS_ZEROS_10 IOSERVERS_ZEROS_10 IOSERVERS_ZEROS_10                \
            IOSERVERS_ZEROS_10 IOSERVERS_ZEROS_10 IOSERVERS_ZEROS_10 IOSERVERS_ZEROS_10            \
                IOSERVERS_ZEROS_10 IOSERVERS_ZEROS_10 IOSERVERS_ZEROS_10 IOSERVERS_ZEROS_10        \
                    IOSERVERS_ZEROS_10 IOSERVERS_ZEROS_10 IOSERVERS_ZEROS_10

struct GpibNameCase {
    const char* name;  // as a comscript string literal's body
    bool opens_device_22;
};

inline constexpr GpibNameCase kGpibNameCases[] = {
    {"gpib0::22", true},
    {"gpib0::22::instr", true},
    {"GPIB0::22::INSTR", true},
    {"Gpib0::22", true},
    {"gpib0,22", true},
    {"gpib1::0", false},
    {"gpib0::99999", false},
    {"gpib0::-5", false},
    {"gpib0:junk", false},
    {"gpib0::22::3::7", false},
    {"7::22", false},
    {"7:22", false},
    {"GPIB0::-5", false},
    {"GPIB0::22 ", false},
    {"GPIB0::22x", false},
    {"GPIB0::", false},
    {"GPIBX::22", false},
    {"GPIB-1::22", false},
    {"GPIB0::0x16", false},
    {"GPIB0::+22", false},
    {"GPIB0::22::3::7", false},
    // Well formed but longer than either server takes: on neither.
    {"GPIB0::" IOSERVERS_ZEROS_200 "22", false},
    {"gpib" IOSERVERS_ZEROS_200 "0,22", false},
};

#undef IOSERVERS_ZEROS_200
#undef IOSERVERS_ZEROS_10

}  // namespace ioservers::testing
