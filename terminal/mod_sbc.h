// modSBC: the calibration report's entries, kept from one opening of the report window to the
// next while the maintenance window stays loaded.
#pragma once

#include <QString>

namespace morvane::modSBC {

inline QString RptPartNum;
inline QString RptSerialNum;
inline QString RptPicFirmware;
inline QString RptRabbitVersion;
inline QString RptDate;
inline QString RptAppVer;
inline QString RptTechnician;
inline QString RptMeterName;
inline QString RptMeterModel;
inline QString RptMeterCalDue;
inline QString RptMeterADINum;
inline QString RptFileName;

// The report's first two lines: the maker, and two blanks before its street address and
// telephone (left empty until the product owner gives them).
inline const QString RptLine1 = QStringLiteral("Quenvardt");
inline const QString RptLine2 = QStringLiteral("  ");

// Empties the twelve entries (the maintenance window does so when it loads).
void ClearReportInfo();

}  // namespace morvane::modSBC
