// Number texts the maintenance window's operations share.
#pragma once

#include <QString>

#include "module1.h"

namespace morvane {

// The leading number of a reply or box (Module1's rule), 0 when it has none.
inline double LeadingValue(const QString& text) {
    return Module1::LeadingNumber(text).value_or(0);
}

// The shortest decimal text of a number, no blank ("3.5", "255", "-1").
inline QString ShortestText(double value) {
    return QString::number(value, 'g', 15);
}

}  // namespace morvane
