// The runtime helpers on any text: each either answers or raises Overflow, and where two
// helpers must agree, they do (IsNumeric and Val; Str and Val; Format5 and the value).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "controls/vb_error.h"
#include "controls/vb_runtime.h"

namespace {

// Val, or NaN where it raises Overflow; any other error is a fault.
double val_or_nan(const QString& text) {
    try {
        const double v = vb::Val(text);
        if (!std::isfinite(v)) std::abort();
        return v;
    } catch (const vb::VbError& e) {
        if (e.number() != vb::kErrOverflow) std::abort();
        return NAN;
    }
}

void check_text(const QString& text) {
    const double value = val_or_nan(text);
    if (vb::IsNumeric(text) && std::isnan(value)) std::abort();
    for (auto convert : {+[](double v) { return double(vb::CInt(v)); },
                         +[](double v) { return double(vb::CLng(v)); }}) {
        try {
            if (!std::isnan(value) && std::fabs(convert(value) - value) > 0.5) std::abort();
        } catch (const vb::VbError& e) {
            if (e.number() != vb::kErrOverflow) std::abort();
        }
    }
    vb::Trim(text), vb::Split(text, QStringLiteral(",")), vb::ToLatin1(text);
}

void check_number(double x) {
    const QString shown = vb::Format5(x);
    vb::CStrSingle(static_cast<float>(x));
    if (!std::isfinite(x)) return;
    const double back = val_or_nan(vb::Str(x));
    if (std::isfinite(back) && std::fabs(back - x) > std::fabs(x) * 1e-14) std::abort();
    if (std::fabs(x) < 1e9) {
        const double five = val_or_nan(shown);
        if (!(std::fabs(five - x) <= 0.5e-5 + std::fabs(x) * 1e-14)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_text(
        QString::fromLatin1(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    if (size >= sizeof(double)) {
        double x;
        std::memcpy(&x, data, sizeof x);
        check_number(x);
    }
    return 0;
}
