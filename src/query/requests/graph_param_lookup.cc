/*
 * Finds a request parameter by name and turns a miss into an error that carries the name.
 */
#include "query/requests/graph_param_lookup.h"

#include <fmt/format.h>

namespace velstrand::query {

Result<const PropValue*> find_graph_param(const PropMap& params, const std::string& name,
                                          std::string_view subject) {
  auto it = params.find(name);
  if (it == params.end()) {
    return Err(EngineError::missing_parameter(
        name, fmt::format("graph {} expression references missing param '{}'", subject, name)));
  }
  // Points into `params`, so it lasts only as long as that entry.
  return &it->second;
}

}  // namespace velstrand::query
