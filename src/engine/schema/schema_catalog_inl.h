// Template bodies of schema_catalog.h.
#pragma once

#include <fmt/format.h>

namespace velstrand {

// Looks up each id in turn through the caller's callable and copies the name out, so output
// position matches input position and repeats stay; an empty span gives an empty list, and the
// first null ends the call with no partial result.
template <typename NameOf>
Result<std::vector<std::string>> resolve_label_ids_to_names(std::span<const LabelId> ids,
                                                            NameOf&& name_of) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (LabelId id : ids) {
    const std::string* name = name_of(id);
    if (name == nullptr) {
      return Err(EngineError::manifest(
          fmt::format("schema references missing node label label_id {}", id)));
    }
    out.push_back(*name);
  }
  return out;
}

}  // namespace velstrand
