// Box<T>: an owning pointer whose copy is a deep copy of the pointee: the
// syntax tree holds its recursive children in boxes, so that copying any
// record copies the whole subtree it owns and shares nothing with it. It is
// the box of the graph request trees.
#pragma once

#include "query/expr/graph_box.h"

namespace velstrand::gql {

template <typename T>
using Box = query::GraphBox<T>;

}  // namespace velstrand::gql
