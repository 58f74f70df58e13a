// A list file of any bytes, read line by line as each list type the way the loader reads it
// (up to the first format error): no crash, every cell in the grid's columns, and a constant
// past the limit always a format error.
#include <cstdint>
#include <cstdlib>

#include "list_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvane;
    const QStringList lines = SplitListLines(
        QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    for (int32_t type : {kChamberSettingsFile, kProfileFile, kTestListFile}) {
        int constants = 0;
        for (const QString& line : lines) {
            const ListLine parsed = ParseListLine(line, type, constants);
            for (const auto& cell : parsed.cells)
                if (cell.column < 1 || cell.column > 4) std::abort();
            if (constants > kMaxListConstants && !parsed.format_error) std::abort();
            if (parsed.format_error) break;
        }
    }
    return 0;
}
