// Reads of the label-token registry itself rather than a view's snapshot of it:
// name to id, id to name, and the full listings of either space.
#include "engine/read/read_label_tokens.h"

#include <mutex>
#include <shared_mutex>

#include "engine/engine.h"
#include "engine/engine_runtime.h"
#include "engine/read/read_metadata_listings.h"
#include "engine/view/runtime_read.h"

namespace velstrand {
namespace {

// The result refers into `tokens`, so callers use it only while they hold the registry's lock.
// Every value other than Node selects the edge space.
const LabelTokenSpace& space_of(const LabelTokens& tokens, LabelSpace space) {
  return space == LabelSpace::Node ? tokens.node : tokens.edge;
}

// Runs `fn(const LabelTokenRegistry&)` inside the gate and the runtime mutex.
template <typename Fn>
auto with_registry(DatabaseEngine& engine, Fn&& fn) -> decltype(fn(std::declval<const LabelTokenRegistry&>())) {
  // `fn` runs while the runtime mutex is held, so it should stay short and return copies, not
  // references into the registry.
  return with_runtime_read(engine, [&](const EngineRuntime& rt) { return fn(rt.catalog.labels()); });
}

}  // namespace

Result<std::optional<LabelId>> registered_label_id(DatabaseEngine& engine, LabelSpace space,
                                                   std::string_view name) {
  // A malformed name ends here as an error, whereas a well-formed but unregistered one is a
  // success holding an empty optional.
  VS_TRY(validate_label_token_name(name));
  return with_registry(engine, [&](const LabelTokenRegistry& registry) -> Result<std::optional<LabelId>> {
    std::shared_lock lock(registry.mutex());
    const LabelTokenSpace& s = space_of(registry.tokens_locked(), space);
    auto it = s.by_name.find(name);
    if (it == s.by_name.end()) return std::optional<LabelId>();
    return std::optional<LabelId>(it->second);
  });
}

Result<std::optional<std::string>> registered_label_name(DatabaseEngine& engine,
                                                         LabelSpace space, LabelId id) {
  return with_registry(engine, [&](const LabelTokenRegistry& registry) -> Result<std::optional<std::string>> {
    // Held until the return value is built, because `s` and `it` point into the registry's maps
    // and the name is copied out of them.
    std::shared_lock lock(registry.mutex());
    const LabelTokenSpace& s = space_of(registry.tokens_locked(), space);
    auto it = s.by_id.find(id);
    if (it == s.by_id.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  });
}

Result<std::vector<std::pair<std::string, LabelId>>> registered_labels(DatabaseEngine& engine,
                                                                       LabelSpace space) {
  using Pairs = std::vector<std::pair<std::string, LabelId>>;
  return with_registry(engine, [&](const LabelTokenRegistry& registry) -> Result<Pairs> {
    // No registry lock is taken here: both listing functions lock the mutex themselves, and a
    // thread must not lock a shared mutex it already holds.
    return space == LabelSpace::Node ? list_node_labels(registry) : list_edge_labels(registry);
  });
}

}  // namespace velstrand
