// Operations on a segment's list of component records.
#pragma once

#include <vector>

#include "segment/format/component_record.h"

namespace velstrand {

// Drops every PlannerStats record, keeping the order of the others (done
// before a refreshed planner-statistics record is added).
void remove_planner_stats_components(std::vector<ComponentRecord>& records);

void push_component_record(std::vector<ComponentRecord>& records, ComponentRecord record);

// A deep copy: its own relative path and dependency list.
ComponentRecord clone_component_record(const ComponentRecord& record);

}  // namespace velstrand
