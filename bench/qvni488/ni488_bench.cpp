// "NI488.GPIB.1" side by side with the GPIB API called directly, in one run: "*IDN?" by
// Invoke of Query (its DISPID looked up once, and again with GetIDsOfNames on every call as a
// script does) against ibwrt + ibrd on an ibdev descriptor, on two devices:
//   bridge   the bus's bridge to instsim's generic instrument (a real TCP round trip);
//   hosted   the generic model hosted on the bus at GPIB0::22, where the server's own cost
//            shows: its added time per call is printed.
// Run it pinned to one CPU (instsim inherits the pinning); name a section to run it alone:
//   taskset -c 0 build/bin/ni488_bench [bridge] [hosted]
// The server is registered with comreg into a registry of the run. Replies are compared
// before anything is timed; batches alternate between the sides.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "com/com.h"
#include "com_testing.h"
#include "gpib_client.h"
#include "instsim_process.h"

COM_MODULE()

namespace {

using Clock = std::chrono::steady_clock;

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// ---- the two sides ----

class Direct {
public:
    Direct(const gpib::Api& api, int pad) : api_(api), ud_(api.ibdev(0, pad, 0, T10s, 1, 0)) {
        if (ud_ < 0) throw std::runtime_error("ibdev failed");
    }
    ~Direct() { api_.ibonl(ud_, 0); }
    Direct(const Direct&) = delete;
    Direct& operator=(const Direct&) = delete;

    std::string query() {
        if (api_.ibwrt(ud_, "*IDN?", 5) & ERR) throw std::runtime_error("ibwrt failed");
        // The block the server reads with at its default BufferSize.
        char reply[1022];
        if (api_.ibrd(ud_, reply, sizeof reply) & ERR) throw std::runtime_error("ibrd failed");
        return std::string(reply, static_cast<std::size_t>(api_.ThreadIbcnt()));
    }

private:
    const gpib::Api& api_;
    int ud_;
};

class Server {
public:
    explicit Server(const std::u16string& connection) {
        CLSID clsid;
        if (FAILED(CLSIDFromProgID(u"NI488.GPIB.1", &clsid)) ||
            FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                    object_.put_void())))
            throw std::runtime_error("cannot create NI488.GPIB.1");
        com::Variant name = com::Variant::text(connection);
        if (FAILED(com::invoke_by_name(object_.get(), u"Connect", DISPATCH_METHOD,
                                       std::span<VARIANT>(static_cast<VARIANT*>(&name), 1),
                                       nullptr)))
            throw std::runtime_error("Connect failed");
        query_id_ = lookup();
    }

    // Invoke with the DISPID looked up once.
    std::string query() { return invoke(query_id_); }
    // GetIDsOfNames on every call, as a script does.
    std::string query_by_name() { return invoke(lookup()); }

private:
    DISPID lookup() {
        OLECHAR name[] = u"Query";
        LPOLESTR names[] = {name};
        DISPID id = DISPID_UNKNOWN;
        if (FAILED(object_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id)))
            throw std::runtime_error("no Query");
        return id;
    }
    std::string invoke(DISPID id) {
        DISPPARAMS params{static_cast<VARIANT*>(&command_), nullptr, 1, 0};
        com::Variant result;
        if (FAILED(object_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                                   &result, nullptr, nullptr)) ||
            result.vt != VT_BSTR)
            throw std::runtime_error("Query failed");
        return com::latin1_from_bstr(result.bstrVal);
    }

    com::ComPtr<IDispatch> object_;
    com::Variant command_ = com::Variant::text(u"*IDN?");
    DISPID query_id_;
};

// ---- measuring ----

struct Samples {
    std::vector<double> us;  // one per call
    double median() const { return at(0.5); }
    double p99() const { return at(0.99); }
    double at(double q) const {
        std::vector<double> sorted = us;
        std::sort(sorted.begin(), sorted.end());
        return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
    }
};

// Per-call times of each side, over batches that alternate between them.
std::vector<Samples> alternate(const std::vector<std::function<void()>>& sides, int batches,
                               int per_batch) {
    std::vector<Samples> samples(sides.size());
    for (const auto& side : sides)
        for (int i = 0; i < per_batch; ++i) side();  // warm-up
    for (int b = 0; b < batches; ++b) {
        for (std::size_t s = 0; s < sides.size(); ++s) {
            for (int i = 0; i < per_batch; ++i) {
                const auto start = Clock::now();
                sides[s]();
                samples[s].us.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        }
    }
    return samples;
}

void print(const char* what, const Samples& s, const Samples& direct) {
    std::printf("  %-36s median %9.2f us  p99 %9.2f us  ratio %.3f\n", what, s.median(), s.p99(),
                s.median() / direct.median());
}

void compare(const char* device, const std::u16string& connection, Direct& direct, int batches,
             int per_batch, bool added) {
    Server server(connection);
    const std::string expected = trimmed(direct.query());
    for (const std::string& reply : {server.query(), server.query_by_name()})
        if (reply != expected)
            throw std::runtime_error(std::string(device) + ": the server's reply \"" + reply +
                                     "\" differs from \"" + expected + "\"");
    const auto samples = alternate(
        {[&] { direct.query(); }, [&] { server.query(); }, [&] { server.query_by_name(); }},
        batches, per_batch);
    std::printf("%s (%s):\n", device, expected.c_str());
    print("ibwrt + ibrd (direct)", samples[0], samples[0]);
    print("Invoke Query, DISPID once", samples[1], samples[0]);
    print("GetIDsOfNames + Invoke Query", samples[2], samples[0]);
    if (added) {
        std::printf("  added per call: %.2f us (DISPID once), %.2f us (by name); target < 1 us\n",
                    samples[1].median() - samples[0].median(),
                    samples[2].median() - samples[0].median());
    } else {
        std::printf("  target: server median at most 1.10x the direct median\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> sections(argv + 1, argv + argc);
    if (sections.empty()) sections = {"bridge", "hosted"};
    const auto wanted = [&](const char* name) {
        return std::find(sections.begin(), sections.end(), name) != sections.end();
    };
    try {
        instsim::testing::Instsim sim("instrument gen generic\ntcp 0 gen\n");
        comscript::TemporaryHive hive;
        const std::string bus = hive.folder() + "/gpib.conf";
        if (FILE* file = std::fopen(bus.c_str(), "w")) {
            std::fprintf(file,
                         "board 0 pad=0 sc=yes timeout=13\n"
                         "device GEN pad=22 kind=generic\n"
                         "device BRIDGE pad=5 kind=bridge endpoint=127.0.0.1:%d\n",
                         sim.port("gen"));
            std::fclose(file);
        }
        setenv("VORN_GPIB_CONFIG", bus.c_str(), 1);
        for (const char* module : {IOUTILS_PATH, SERVER_PATH}) {
            const auto r = comscript::comreg(COMREG_PATH, module);
            if (r.status != 0)
                throw std::runtime_error("comreg " + std::string(module) + ": " + r.output);
        }
        std::string error;
        const gpib::Api* api = gpib::load_api(&error);
        if (!api) throw std::runtime_error("GPIB library: " + error);
        if (wanted("bridge")) {
            Direct bridge(*api, 5);
            compare("bridge to instsim's generic instrument, GPIB0::5", u"GPIB0::5", bridge, 15,
                    200, false);
        }
        if (wanted("hosted")) {
            Direct hosted(*api, 22);
            compare("hosted generic model, GPIB0::22", u"GPIB0::22", hosted, 15, 2000, true);
        }
        CoFreeUnusedLibraries();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "ni488_bench: %s\n", failure.what());
        return 1;
    }
    return 0;
}
