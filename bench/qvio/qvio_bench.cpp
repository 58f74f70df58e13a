// qvio_bench: "*IDN?" through the GPIB object's IDispatch by name, as a script calls it
// (GetIDsOfNames on every call), beside the same query made with vorn32 directly:
//   server  WriteBytes + Read + IRead Data, and Query, on "GPIB0::22"
//   direct  iwrite "*IDN?" with END, iread to END, on "gpib0,22"
// The device is the simulated bus's bridge to instsim's generic instrument (a real TCP round
// trip). Pin the run to one CPU (design.md); instsim, started from here, inherits it:
//   taskset -c 0 build/bin/qvio_bench
// Replies are compared before timing; batches alternate; medians, p99 and ratios are printed.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <vorn.h>

#include "com/com.h"
#include "com_testing.h"
#include "instsim_process.h"

COM_MODULE()

namespace {

using Clock = std::chrono::steady_clock;
// The exact reply, line end included, that all three paths must return before anything is timed.
constexpr char kIdentity[] = "QUENVARDT SIM,GENERIC-1,000001,1.00\r\n";

struct Stats {
    double median, p99;
};

// Sorts its own copy, so the caller's samples keep their order. With 2000 samples the median is
// element 1000 and p99 element 1980. At least one sample is required: on an empty vector the
// indexing would be out of range.
Stats stats_of(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// Writes the registry file and the bus configuration into folder and returns the path of the
// latter. The interface is named gpib0 and has the VISAName GPIB0, and the bus puts the bridge at
// address 22, so "gpib0,22" and "GPIB0::22" mean the same device. Both streams are temporaries, so
// the files are closed before the return.
std::string configure(const std::string& folder, int port) {
    std::ofstream(folder + "/HKEY_LOCAL_MACHINE.reg")
        << "Windows Registry Editor Version 5.00\n\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion\\Params]\n"
        << "\"gpib\"=\"lu, name, unused, board, bus_address, sys_controller\"\n\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion\\INTF0]\n"
        << "\"Interface\"=\"gpib\"\n\"lu\"=\"7\"\n\"name\"=\"gpib0\"\n\"board\"=\"0\"\n"
        << "\"bus_address\"=\"0\"\n\"sys_controller\"=\"1\"\n\"VISAName\"=\"GPIB0\"\n";
    const std::string conf = folder + "/gpib.conf";
    std::ofstream(conf) << "board 0 pad=0 sc=yes timeout=13\n"
                        << "device GEN board=0 pad=22 kind=bridge endpoint=127.0.0.1:" << port
                        << "\n";
    return conf;
}

HRESULT call(IDispatch* object, std::u16string_view name, WORD flags, std::vector<VARIANT> args,
             VARIANT* result) {
    return com::invoke_by_name(object, name, flags, args, result);
}

// One server query by WriteBytes + Read + Data; the reply as text.
std::string server_read(IDispatch* device, SAFEARRAY* command) {
    VARIANT length = com::Variant::i4(5).detach();
    VARIANT data;
    VariantInit(&data);
    // Passes the array by reference: the VARIANT holds the address of the local pointer, so
    // nothing is copied, and the caller still owns the array.
    data.vt = VT_BYREF | VT_ARRAY | VT_UI1;
    data.pparray = &command;
    // Failures here and below return an empty string, which cannot equal kIdentity and so fails
    // the comparison made before timing.
    if (FAILED(call(device, u"WriteBytes", DISPATCH_METHOD, {length, data}, nullptr))) return {};
    com::Variant read, text;
    // Read hands back an object, not text. Its type is checked before pdispVal is used, and the
    // text comes from a further call to Data on it.
    if (FAILED(call(device, u"Read", DISPATCH_METHOD, {}, &read)) || read.vt != VT_DISPATCH)
        return {};
    if (FAILED(call(read.pdispVal, u"Data", DISPATCH_METHOD, {}, &text))) return {};
    return com::latin1_from_bstr(text.bstrVal);
}

std::string server_query(IDispatch* device) {
    // After detach this plain VARIANT owns its string, so it has to be cleared below whether or
    // not the call succeeded.
    VARIANT command = com::Variant::text(u"*IDN?").detach();
    com::Variant reply;
    const HRESULT hr = call(device, u"Query", DISPATCH_METHOD, {command}, &reply);
    VariantClear(&command);
    // Puts back the line end that the reply of Query comes without, so the result can be compared
    // with the same kIdentity as the other paths.
    return SUCCEEDED(hr) ? com::latin1_from_bstr(reply.bstrVal) + "\r\n" : std::string();
}

}  // namespace

int main() {
    comscript::TemporaryHive hive;
    instsim::testing::Instsim sim("instrument gen generic\ntcp 0 gen\n");
    // The simulator must already be running, because its port goes into the configuration. The
    // environment variables are set next, before the server is created and the library is opened.
    const std::string conf = configure(hive.folder(), sim.port("gen"));
    setenv("VORN_GPIB_CONFIG", conf.c_str(), 1);
    setenv("VORN_LIBRARY", VORN_LIBRARY, 1);
    for (const char* module : {IOUTILS_PATH, QVIO_PATH}) {
        if (comscript::comreg(COMREG_PATH, module).status != 0) {
            std::fprintf(stderr, "qvio_bench: cannot register %s\n", module);
            return 1;
        }
    }
    CLSID clsid;
    com::ComPtr<IDispatch> device;
    VARIANT name = com::Variant::text(u"GPIB0::22").detach();
    if (FAILED(com::clsid_from_name("QVIO.GPIB.1", &clsid)) ||
        FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                device.put_void())) ||
        FAILED(call(device.get(), u"Connect", DISPATCH_METHOD, {name}, nullptr))) {
        std::fprintf(stderr, "qvio_bench: cannot create or connect QVIO.GPIB.1\n");
        return 1;
    }
    VariantClear(&name);

    // RTLD_LOCAL keeps the library's symbols out of the global scope, so they are fetched by name.
    // decltype takes the function types from the header without creating a link-time reference.
    void* vorn = dlopen(VORN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    auto* open = reinterpret_cast<decltype(&iopen)>(dlsym(vorn, "iopen"));
    auto* write = reinterpret_cast<decltype(&iwrite)>(dlsym(vorn, "iwrite"));
    auto* read = reinterpret_cast<decltype(&iread)>(dlsym(vorn, "iread"));
    auto* timeout = reinterpret_cast<decltype(&itimeout)>(dlsym(vorn, "itimeout"));
    const INST direct = open ? open("gpib0,22") : 0;
    if (!direct) {
        std::fprintf(stderr, "qvio_bench: cannot open gpib0,22 directly\n");
        return 1;
    }
    timeout(direct, 5000);
    // Sends the command and collects the reply in pieces: a reason of exactly 1 means read again
    // and append, anything else ends it. The 37-byte identity fits the 256-byte buffer easily. A
    // failed read gives an empty string.
    auto direct_query = [&] {
        unsigned long count = 0;
        write(direct, "*IDN?", 5, 1, &count);
        char reply[256];
        int reason = 0;
        std::string text;
        do {
            if (read(direct, reply, sizeof reply, &reason, &count) != 0) return std::string();
            text.append(reply, count);
        } while (reason == 1);
        return text;
    };

    // Built once and reused for all WriteBytes calls, so its construction is not timed. It holds
    // the five characters without a terminator.
    com::SafeArray command(SafeArrayCreateVector(VT_UI1, 0, 5));
    std::copy_n("*IDN?", 5, static_cast<char*>(command.get()->pvData));
    // The direct path must stay first, because entry 0 is the base of all ratios below.
    const std::vector<std::pair<const char*, std::function<std::string()>>> paths = {
        {"direct iwrite+iread", direct_query},
        {"server WriteBytes+Read+Data", [&] { return server_read(device.get(), command.get()); }},
        {"server Query", [&] { return server_query(device.get()); }},
    };
    for (const auto& [label, query] : paths) {
        if (query() != kIdentity) {
            std::fprintf(stderr, "qvio_bench: %s gives a wrong reply\n", label);
            return 1;
        }
    }
    // Gives 20 x 100 = 2000 samples per path.
    constexpr int kBatches = 20, kPerBatch = 100;
    std::vector<std::vector<double>> times(paths.size());
    for (int batch = 0; batch < kBatches; ++batch) {
        for (size_t p = 0; p < paths.size(); ++p) {
            // Rotates the starting path: batch 0 runs 0, 1, 2, batch 1 runs 1, 2, 0 and batch 2
            // runs 2, 0, 1, so no path keeps a fixed place in the order.
            const size_t path = (p + size_t(batch)) % paths.size();  // batches alternate
            for (int i = 0; i < kPerBatch; ++i) {
                const auto start = Clock::now();
                paths[path].second();
                // The clock is read while the argument is evaluated, before push_back runs, so
                // growth of the vector is not part of the sample.
                times[path].push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        }
    }
    const Stats base = stats_of(times[0]);
    std::printf("\"*IDN?\" on GPIB0::22 (bridge to instsim), %d round trips per path\n",
                kBatches * kPerBatch);
    for (size_t p = 0; p < paths.size(); ++p) {
        const Stats s = stats_of(times[p]);
        // The direct path is compared with itself, prints 1.000 and gets no verdict. For the
        // others 1.10 itself still counts as met: 215 us against 200 us is 1.075, met.
        std::printf("%-30s median %8.1f us  p99 %8.1f us  ratio %.3f%s\n", paths[p].first, s.median,
                    s.p99, s.median / base.median,
                    p == 0                           ? ""
                    : s.median / base.median <= 1.10 ? "  (target 1.10: met)"
                                                     : "  (target 1.10: missed)");
    }
    return 0;
}
