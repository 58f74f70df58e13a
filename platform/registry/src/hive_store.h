// Where the hive files live, reading them through a cache, and replacing them safely.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "hive.h"
#include "registry.h"

namespace registry::detail {

enum class HiveId { machine, user };

std::string_view root_name(HiveId id);
// The hive's file, from VORN_REGISTRY or the default folders; empty when none can be named.
std::string hive_file(HiveId id);

// The hive as its file holds it now; a missing or unreadable file is an empty hive. A file
// that exists but cannot be read, or holds lines that cannot be parsed, gives one event-log
// line (source "Registry") per version of the file. The parsed file is kept and read again
// only when the file changed.
std::shared_ptr<const Hive> load_hive(HiveId id);
// The same without the calling thread's ReadSnapshot.
std::shared_ptr<const Hive> load_hive_file(HiveId id);

// Changes a hive in its file: follows a symbolic link to the file it names, takes
// "<file>.lock", reads the file afresh, runs change, and when change set `changed`, removes
// temporaries a killed writer left, writes "<file>.tmp-XXXXXX" (the old file with only the
// lines of what changed rewritten) in the file's encoding, owner and mode (a new file: the
// umask), syncs it and renames it over the file. Returns change's result or the error that
// stopped the write.
using HiveChange = std::function<LONG(Hive& hive, bool& changed)>;
LONG update_hive(HiveId id, const HiveChange& change);

}  // namespace registry::detail
