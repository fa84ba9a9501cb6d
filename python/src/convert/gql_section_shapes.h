// The schema and index statistics and the plan sections of a GQL result as
// dicts in the order of their tables. The engine hands each section over as a property map,
// which holds its keys in byte order; the order users see is fixed here,
// with every key of a table present (None where the engine gives no value).
#pragma once

#include <Python.h>

#include <span>

#include "core/prop_value.h"
#include "errors.h"
#include "py_ref.h"

namespace velstrand::py {

struct GqlSectionShape;

// One key of a section. A key with a nested shape holds a dict of that
// shape, or a list of them.
struct GqlSectionKey {
  const char* key;
  const GqlSectionShape* nested = nullptr;
};

struct GqlSectionShape {
  std::span<const GqlSectionKey> keys;
};

extern const GqlSectionShape kGqlSchemaStatsShape;
extern const GqlSectionShape kGqlIndexStatsShape;
// The mutation part of a plan; its "read_prefix" dict leaves
// "graph_row_target" None for the caller, which holds the read plan.
extern const GqlSectionShape kGqlMutationPlanShape;
extern const GqlSectionShape kGqlSchemaPlanShape;
extern const GqlSectionShape kGqlIndexPlanShape;

// A new dict of `shape` from `section`. Keys of the section the shape does
// not name are left out.
PyResult<PyRef> gql_section_to_py(const PropMap& section, const GqlSectionShape& shape);

}  // namespace velstrand::py
