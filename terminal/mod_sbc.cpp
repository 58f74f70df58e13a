/*
 * Blanks the report's strings in place; they are inline variables, so every file that includes the
 * header sees them emptied.
 */
#include "mod_sbc.h"

namespace morvane::modSBC {

void ClearReportInfo() {
    for (QString* entry : {&RptPartNum, &RptSerialNum, &RptPicFirmware, &RptRabbitVersion, &RptDate,
                           &RptAppVer, &RptTechnician, &RptMeterName, &RptMeterModel,
                           &RptMeterCalDue, &RptMeterADINum, &RptFileName})
        entry->clear();
}

}  // namespace morvane::modSBC
