// BoundGraphExpr: a graph expression bound to the slots of a binding schema
// (parameters replaced by literals, aliases by slot references), the form
// the graph-row evaluator runs. Expression binding owns this type.
//
// PLACEHOLDER: an empty record until expression binding fills it in; the
// normalized query already holds it by value.
#pragma once

namespace velstrand::query {

struct BoundGraphExpr {};

}  // namespace velstrand::query
