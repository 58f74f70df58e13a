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

// The hive as its file holds it now; a missing or unreadable file is an empty hive. The
// parsed file is kept and read again only when the file changed.
std::shared_ptr<const Hive> load_hive(HiveId id);
// The same without the calling thread's ReadSnapshot.
std::shared_ptr<const Hive> load_hive_file(HiveId id);

// Changes a hive in its file: takes "<hive>.lock", reads the file afresh, runs change,
// and when change set `changed`, writes a temporary file beside the hive, syncs it and
// renames it over the hive. Returns change's result or the error that stopped the write.
using HiveChange = std::function<LONG(Hive& hive, bool& changed)>;
LONG update_hive(HiveId id, const HiveChange& change);

}  // namespace registry::detail
