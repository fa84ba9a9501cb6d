// Operations on a segment's list of component records.
#include "segment/component_list.h"

#include <algorithm>

namespace velstrand {

// Matches on the kind code alone, whatever the generation or handle. The other records keep their
// relative order, and a list without such a record is left unchanged.
void remove_planner_stats_components(std::vector<ComponentRecord>& records) {
  std::erase_if(records, [](const ComponentRecord& r) {
    return r.kind.code() == ComponentKindCode::PlannerStats;
  });
}

void push_component_record(std::vector<ComponentRecord>& records, ComponentRecord record) {
  records.push_back(std::move(record));
}

ComponentRecord clone_component_record(const ComponentRecord& record) { return record; }

}  // namespace velstrand
