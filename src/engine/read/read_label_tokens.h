// Reads of the label-token registry itself rather than a view's snapshot of
// it: name to id, id to name, and the full listings of either space.
//
// Each passes the read gate, then holds the engine's runtime mutex (the
// lock under which the commit coordinator executes every request) and,
// inside it, the registry's read lock, so it sees the registry between two
// requests and a token allocated by a finished request is always visible.
// Lock order: ARCHITECTURE.md (read-gate count, runtime mutex, registry).
// DatabaseClosed once close has begun or the runtime is gone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/labels.h"
#include "segment/read/source_list_segment.h"
#include "util/result.h"

namespace velstrand {

class DatabaseEngine;

// The name is checked first (validate_label_token_name), before the gate.
// Exact byte comparison; none when no token has the name.
Result<std::optional<LabelId>> registered_label_id(DatabaseEngine& engine, LabelSpace space,
                                                   std::string_view name);
// A copy of the name; none when no token has the id (0 never has one).
Result<std::optional<std::string>> registered_label_name(DatabaseEngine& engine,
                                                         LabelSpace space, LabelId id);
// Every (name, id) pair of the space, ascending by id; sorted before the
// runtime mutex is released.
Result<std::vector<std::pair<std::string, LabelId>>> registered_labels(DatabaseEngine& engine,
                                                                       LabelSpace space);

}  // namespace velstrand
