// String-mode print and scan of 10^6 integers and reals, side by side with snprintf and
// strtol/strtod doing the same conversions, and arrays of 1000 side by side with
// std::to_chars/std::from_chars (the floor for a text conversion). Prints the median ratios.
#include <benchmark/benchmark.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fmt_engine.h"

namespace {

// The number of values one pass handles. It also sizes the shared output buffer and the item
// counts, and it has to stay a multiple of array_length: 1,000,000 / 1000 gives the 1000 arrays of
// the short-array benchmarks.
constexpr int count = 1'000'000;

// Turns C varargs into the fmt_args that fmt_sprintf takes. The args object is built from the
// address of list, so va_end has to wait until the call has returned.
int engine_print(char* out, const char* format, ...) {
    va_list list;
    va_start(list, format);
    fmt_args args(&list);
    int error = 0;
    int n = fmt_sprintf(out, format, args, &error);
    va_end(list);
    return n;
}

int engine_scan(const char* in, const char* format, ...) {
    va_list list;
    va_start(list, format);
    fmt_args args(&list);
    int error = 0;
    int n = fmt_sscanf(in, format, args, &error);
    va_end(list);
    return n;
}

// Inputs shared by all benchmarks. The vectors run in parallel: int_texts[i] is the text of
// ints[i], and fixed_texts[i] and exponent_texts[i] are two spellings of reals[i].
struct data_set {
    std::vector<int> ints;
    std::vector<double> reals;
    std::vector<std::array<char, 32>> int_texts, fixed_texts, exponent_texts;
    std::string int_list, real_list;
    // Forty bytes per number leave room to spare: the longest list entry is a real such as
    // "-999999.999999" with its comma, 15 bytes.
    std::vector<char> out = std::vector<char>(40 * count);

    data_set() {
        // The fixed seed gives the same values on every run with the same standard library, so
        // results can be compared between runs.
        std::mt19937 random(8);
        // These bounds fit a 32-bit int and keep the text to 11 characters with the sign, well
        // inside the 32-byte arrays.
        std::uniform_int_distribution<int> any_int(-2000000000, 2000000000);
        std::uniform_real_distribution<double> any_real(-1e6, 1e6);
        for (int i = 0; i < count; ++i) {
            ints.push_back(any_int(random));
            reals.push_back(any_real(random));
            std::array<char, 32> t{};
            std::snprintf(t.data(), t.size(), "%d", ints.back());
            int_texts.push_back(t);
            int_list += t.data();
            // The last number gets a comma too. The scan loops depend on it: they step one past
            // the end of a number and must still land inside the string, and the search for commas
            // must find one after the final number.
            int_list += ',';
            std::snprintf(t.data(), t.size(), "%f", reals.back());
            fixed_texts.push_back(t);
            real_list += t.data();
            real_list += ',';
            std::snprintf(t.data(), t.size(), "%e", reals.back());
            exponent_texts.push_back(t);
        }
    }
};

// Built on the first call and kept until exit, so all benchmarks read the same values and
// overwrite the same out buffer.
data_set& data() {
    static data_set d;
    return d;
}

// Times one body per iteration. A body must process exactly count values, because the item total
// is computed as iterations times count and not measured.
template <typename Body>
void run(benchmark::State& state, Body body) {
    // Builds the data set before the timed loop; otherwise the first iteration would pay for
    // generating and formatting a million values.
    data();
    for (auto _ : state) body();
    state.SetItemsProcessed(state.iterations() * count);
}

// ---- print
void print_per_call(benchmark::State& state, bool engine, const char* format, bool real) {
    // The flag real must agree with format, since both printers take varargs: a double goes with
    // "%f" or "%e", an int with "%d". Each call overwrites the start of the buffer, so no output
    // accumulates.
    run(state, [&] {
        data_set& d = data();
        char* out = d.out.data();
        for (int i = 0; i < count; ++i) {
            if (real)
                engine ? engine_print(out, format, d.reals[i])
                       : std::snprintf(out, 64, format, d.reals[i]);
            else
                engine ? engine_print(out, format, d.ints[i])
                       : std::snprintf(out, 64, format, d.ints[i]);
            // Makes the written byte count as used, so the compiler cannot drop the formatting as
            // dead work.
            benchmark::DoNotOptimize(out[0]);
        }
    });
}

// The engine prints the whole list with one call and a format such as "%,1000000lf", which carries
// the separator and the element count. The baseline builds the same kind of list number by number.
void print_array(benchmark::State& state, bool engine, bool real) {
    run(state, [&] {
        data_set& d = data();
        char* out = d.out.data();
        if (engine) {
            std::string format = std::string("%,") + std::to_string(count) + (real ? "lf" : "ld");
            if (real) {
                engine_print(out, format.c_str(), d.reals.data());
            } else {
                // The "ld" conversion reads long elements, while the data set holds int, so the
                // values are widened first. The copy is made inside the pass and is part of the
                // engine's time.
                std::vector<long> wide(d.ints.begin(), d.ints.end());
                engine_print(out, format.c_str(), wide.data());
            }
        } else {
            char* q = out;
            for (int i = 0; i < count; ++i) {
                if (i > 0) *q++ = ',';
                // snprintf returns the length without the terminator, so q ends up on the '\0' and
                // the next comma overwrites it: after "12" the next step makes "12,".
                q += real ? std::snprintf(q, 64, "%f", d.reals[i])
                          : std::snprintf(q, 64, "%d", d.ints[i]);
            }
        }
        benchmark::DoNotOptimize(out[0]);
    });
}

// ---- scan
void scan_per_call(benchmark::State& state, bool engine, bool real, bool exponent) {
    run(state, [&] {
        data_set& d = data();
        // The exponent flag matters only for reals; with real false the integer texts are taken
        // whatever it says.
        auto& texts = !real ? d.int_texts : exponent ? d.exponent_texts : d.fixed_texts;
        for (int i = 0; i < count; ++i) {
            const char* t = texts[i].data();
            if (real) {
                double v = 0;
                // Both arms of the conditional need one type. engine_scan returns int, so the
                // strtod arm assigns v and then yields 1 through the comma operator.
                engine ? engine_scan(t, "%lf", &v) : (v = std::strtod(t, nullptr), 1);
                benchmark::DoNotOptimize(v);
            } else {
                int v = 0;
                engine ? engine_scan(t, "%d", &v)
                       : (v = static_cast<int>(std::strtol(t, nullptr, 10)), 1);
                benchmark::DoNotOptimize(v);
            }
        }
    });
}

// The target vectors are allocated before run, so their allocation is not timed. Integers go into
// long because the engine's format is "%,1000000ld" and strtol returns long.
void scan_array(benchmark::State& state, bool engine, bool real) {
    std::vector<double> reals(count);
    std::vector<long> ints(count);
    run(state, [&] {
        data_set& d = data();
        const std::string& text = real ? d.real_list : d.int_list;
        if (engine) {
            std::string format = std::string("%,") + std::to_string(count) + (real ? "lf" : "ld");
            // double* and long* have no common type for the conditional, hence the casts to void*.
            // The conversion at the end of the format tells the engine what the pointer refers to.
            engine_scan(text.c_str(), format.c_str(),
                        real ? static_cast<void*>(reals.data()) : static_cast<void*>(ints.data()));
        } else {
            const char* p = text.c_str();
            char* end = nullptr;
            // end stops on the comma, and end + 1 starts the next number. In "12,-5," the first
            // parse stops at index 2 and the second starts at 3; after the last number p rests on
            // the terminator.
            for (int i = 0; i < count; ++i, p = end + 1) {
                if (real) reals[i] = std::strtod(p, &end);
                else ints[i] = std::strtol(p, &end, 10);
            }
        }
        benchmark::DoNotOptimize(reals.data());
        benchmark::DoNotOptimize(ints.data());
    });
}

// ---- arrays of 1000 against to_chars/from_chars, 1000 arrays per pass
constexpr int array_length = 1000;

// One pass prints 1000 lists of 1000 numbers, so the total is still count values. The format is
// built once, outside the timing.
void print_array_1000(benchmark::State& state, bool engine, bool real) {
    const std::string format =
        std::string("%,") + std::to_string(array_length) + (real ? "lf" : "ld");
    // The first 1000 integers, widened before timing starts. All integer lists of a pass print
    // these same values, while the real case moves on through the data set with first.
    const std::vector<long> wide(data().ints.begin(), data().ints.begin() + array_length);
    run(state, [&] {
        data_set& d = data();
        for (int a = 0; a < count / array_length; ++a) {
            char* out = d.out.data() + a * 8;  // shifted so no two passes see the same bytes
            const std::size_t first = static_cast<std::size_t>(a) * array_length;
            if (engine) {
                if (real) engine_print(out, format.c_str(), d.reals.data() + first);
                else engine_print(out, format.c_str(), wide.data());
            } else {
                char* q = out;
                // The limit handed to to_chars. At no more than 15 bytes per entry a list needs at
                // most 15,000 of these 40,000 bytes, so the error result of to_chars is not looked
                // at.
                char* end = out + 40 * array_length;
                for (int i = 0; i < array_length; ++i) {
                    if (i > 0) *q++ = ',';
                    // Fixed notation with six decimals matches what "%f" gives by default.
                    // to_chars writes no terminator, so one is added after the loop.
                    q = real
                            ? std::to_chars(q, end, d.reals[first + i], std::chars_format::fixed, 6)
                                  .ptr
                            : std::to_chars(q, end, wide[i]).ptr;
                }
                *q = '\0';
            }
            benchmark::DoNotOptimize(out[0]);
        }
    });
}

void scan_array_1000(benchmark::State& state, bool engine, bool real) {
    const std::string format =
        std::string("%,") + std::to_string(array_length) + (real ? "lf" : "ld");
    std::vector<double> reals(array_length);
    std::vector<long> ints(array_length);
    std::vector<std::string> pieces;  // 1000 texts of 1000 numbers each
    {
        data_set& d = data();
        const std::string& list = real ? d.real_list : d.int_list;
        std::size_t at = 0;
        for (int a = 0; a < count / array_length; ++a) {
            std::size_t end = at;
            // Steps past 1000 commas, leaving end just after the last one; the substr below then
            // drops that comma. With two numbers per piece, "1,2,3,4," gives end 4 and the piece
            // "1,2", and the next piece starts at 4.
            for (int i = 0; i < array_length; ++i) end = list.find(',', end) + 1;
            pieces.push_back(list.substr(at, end - at - 1));
            at = end;
        }
    }
    run(state, [&] {
        for (const std::string& text : pieces) {
            if (engine) {
                engine_scan(
                    text.c_str(), format.c_str(),
                    real ? static_cast<void*>(reals.data()) : static_cast<void*>(ints.data()));
            } else {
                const char* p = text.data();
                const char* end = p + text.size();
                for (int i = 0; i < array_length; ++i) {
                    p = real ? std::from_chars(p, end, reals[i]).ptr
                             : std::from_chars(p, end, ints[i]).ptr;
                    // from_chars stops on the comma without consuming it. The step after a piece's
                    // last number leads nowhere, as p is not read again.
                    ++p;
                }
            }
            benchmark::DoNotOptimize(reals.data());
            benchmark::DoNotOptimize(ints.data());
        }
    });
}

// baseline: "libc" (snprintf, strtol, strtod) or "floor" (to_chars, from_chars)
void register_pair(const std::string& name, auto body, const char* baseline = "libc") {
    // Registers the same body twice under names that differ only in the prefix, which is how
    // ratio_reporter finds the pair later. The lambda captures by value because it runs long after
    // this function has returned.
    for (bool engine : {true, false})
        benchmark::RegisterBenchmark(
            ((engine ? "engine/" : baseline + std::string("/")) + name).c_str(),
            [=](benchmark::State& s) { body(s, engine); })
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
}

// Keeps the median of every benchmark and prints engine / libc per pair at the end.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    // Passes the runs on first so the usual table still appears, then keeps the median aggregate.
    // The key is the plain registered name, without suffixes such as the repetition count.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (r.aggregate_name == "median")
                medians[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    void print_ratios() const {
        std::cout << "\nmedian time ratio engine / baseline (libc: C library; floor: "
                     "to_chars/from_chars)\n";
        for (const auto& [name, time] : medians) {
            // Matches only at position 0, so it is a prefix test. Baseline entries are skipped
            // here and looked up from their engine partner.
            if (name.rfind("engine/", 0) != 0) continue;
            for (const char* baseline : {"libc/", "floor/"}) {
                // "engine/" is 7 characters long, so "engine/scan_int" leads to "libc/scan_int"
                // and then "floor/scan_int". A partner that did not run, for instance because of a
                // filter, is passed over.
                auto other = medians.find(baseline + name.substr(7));
                if (other == medians.end()) continue;
                // Both times are in milliseconds, so the ratio has no unit, and below 1 the engine
                // is faster: 30 ms against 60 ms prints 0.50.
                std::printf("  %-22s %-6s %.2f\n", name.substr(7).c_str(), baseline,
                            time / other->second);
            }
        }
    }

private:
    std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
    register_pair("print_int", [](auto& s, bool e) { print_per_call(s, e, "%d", false); });
    register_pair("print_fixed", [](auto& s, bool e) { print_per_call(s, e, "%f", true); });
    register_pair("print_exponent", [](auto& s, bool e) { print_per_call(s, e, "%e", true); });
    register_pair("print_int_array", [](auto& s, bool e) { print_array(s, e, false); });
    register_pair("print_real_array", [](auto& s, bool e) { print_array(s, e, true); });
    register_pair("scan_int", [](auto& s, bool e) { scan_per_call(s, e, false, false); });
    register_pair("scan_fixed", [](auto& s, bool e) { scan_per_call(s, e, true, false); });
    register_pair("scan_exponent", [](auto& s, bool e) { scan_per_call(s, e, true, true); });
    register_pair("scan_int_array", [](auto& s, bool e) { scan_array(s, e, false); });
    register_pair("scan_real_array", [](auto& s, bool e) { scan_array(s, e, true); });
    register_pair(
        "print_int_array_1000", [](auto& s, bool e) { print_array_1000(s, e, false); }, "floor");
    register_pair(
        "print_real_array_1000", [](auto& s, bool e) { print_array_1000(s, e, true); }, "floor");
    register_pair(
        "scan_int_array_1000", [](auto& s, bool e) { scan_array_1000(s, e, false); }, "floor");
    register_pair(
        "scan_real_array_1000", [](auto& s, bool e) { scan_array_1000(s, e, true); }, "floor");
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Must follow the run, which is what fills the medians.
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
