// The calibration report file: the grid's lines as the report writes them, and the file
// replaced whole or not at all.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <sys/types.h>

namespace vb {
class FlexGrid;
}

namespace morvane::report {

// A grid cell in a report line: a number in five decimals, a blank before it unless it holds
// a "-", a blank after it ("  " for an empty cell).
QString Cell(const QString& text);

// Line 22 and the seven grid rows (lines 23 to 29) of the maintenance window's grid.
QStringList GridLines(const vb::FlexGrid& grid);

// The refusal naming the characters of `lines` that Latin-1, the report's encoding, cannot
// hold; nothing when it holds them all.
std::optional<QString> Unwritable(const QStringList& lines);

// Writes `lines` (Latin-1, each ended by CR LF; refused as `Unwritable` says, nothing written) to a
// temporary file in the folder of `path`, syncs it and renames it over `path`. On failure the
// temporary file is removed, an earlier file at `path` stays as it was, and the failure's
// description is returned. Temporaries that killed saves left in that folder (named after their
// writer's process, now gone) are removed first.
std::optional<QString> WriteReplacing(const QString& path, const QStringList& lines);

// Seam for tests: the call that writes each line (write(2) when unset).
using WriteCall = std::function<ssize_t(int fd, const void* data, size_t size)>;
void SetWriteCall(WriteCall call);

}  // namespace morvane::report
