#include "query/expr/function_table.h"

#include <array>

namespace velstrand::query {

namespace {

using K = FunctionKind;
using A = FunctionArity;
using F = FunctionId;

// In FunctionId order: function_info indexes it.
constexpr std::array<FunctionInfo, 31> kFunctions = {{
    {F::Id, "id", "id", K::Metadata, A::One},
    {F::Labels, "labels", "labels", K::Element, A::One},
    {F::Type, "type", "type", K::Element, A::One},
    {F::Length, "length", "length", K::Path, A::One},
    {F::StartNode, "startNode", "start_node", K::Endpoint, A::One},
    {F::EndNode, "endNode", "end_node", K::Endpoint, A::One},
    {F::Nodes, "nodes", "nodes", K::Path, A::One},
    {F::Relationships, "relationships", "relationships", K::Path, A::One},
    {F::Coalesce, "coalesce", "coalesce", K::Value, A::AtLeastOne},
    {F::ToString, "toString", "to_string", K::Value, A::One},
    {F::ToInteger, "toInteger", "to_integer", K::Value, A::One},
    {F::ToFloat, "toFloat", "to_float", K::Value, A::One},
    {F::Abs, "abs", "abs", K::Value, A::One},
    {F::Floor, "floor", "floor", K::Value, A::One},
    {F::Ceil, "ceil", "ceil", K::Value, A::One},
    {F::Round, "round", "round", K::Value, A::One},
    {F::Lower, "lower", "lower", K::Value, A::One},
    {F::Upper, "upper", "upper", K::Value, A::One},
    {F::Trim, "trim", "trim", K::Value, A::One},
    {F::Substring, "substring", "substring", K::Value, A::TwoOrThree},
    {F::Size, "size", "size", K::Value, A::One},
    {F::Head, "head", "head", K::Value, A::One},
    {F::Last, "last", "last", K::Value, A::One},
    {F::ElementKey, "elementKey", "", K::Metadata, A::One},
    {F::Weight, "weight", "", K::Metadata, A::One},
    {F::CreatedAt, "createdAt", "", K::Metadata, A::One},
    {F::UpdatedAt, "updatedAt", "", K::Metadata, A::One},
    {F::ValidFrom, "validFrom", "", K::Metadata, A::One},
    {F::ValidTo, "validTo", "", K::Metadata, A::One},
    {F::NodeIds, "nodeIds", "node_ids", K::Path, A::One},
    {F::EdgeIds, "edgeIds", "edge_ids", K::Path, A::One},
}};

constexpr bool in_id_order() {
  for (size_t i = 0; i < kFunctions.size(); ++i) {
    if (static_cast<size_t>(kFunctions[i].id) != i) return false;
  }
  return true;
}
static_assert(in_id_order());
static_assert(static_cast<size_t>(GraphScalarFunction::Last) == static_cast<size_t>(FunctionId::Last));

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool equal_folded(std::string_view written, std::string_view name) {
  if (written.size() != name.size()) return false;
  for (size_t i = 0; i < written.size(); ++i) {
    if (fold(written[i]) != fold(name[i])) return false;
  }
  return true;
}

}  // namespace

const FunctionInfo& function_info(FunctionId id) {
  const auto i = static_cast<size_t>(id);
  return i < kFunctions.size() ? kFunctions[i] : kFunctions[0];
}

bool is_known_function(FunctionId id) { return static_cast<size_t>(id) < kFunctions.size(); }

const FunctionInfo* find_gql_function(std::string_view name) {
  for (const FunctionInfo& f : kFunctions) {
    if (equal_folded(name, f.name)) return &f;
  }
  return nullptr;
}

const FunctionInfo* find_request_function(std::string_view name) {
  for (const FunctionInfo& f : kFunctions) {
    if (!f.request_name.empty() && f.request_name == name) return &f;
  }
  return nullptr;
}

std::optional<GraphScalarFunction> graph_scalar_function(FunctionId id) {
  if (id > FunctionId::Last) return std::nullopt;
  return static_cast<GraphScalarFunction>(id);
}

std::string lowered_function_name(FunctionId id) {
  std::string out(function_info(id).name);
  for (char& c : out) c = fold(c);
  return out;
}

bool accepts_argument_count(FunctionArity arity, size_t count) {
  switch (arity) {
    case FunctionArity::AtLeastOne: return count >= 1;
    case FunctionArity::TwoOrThree: return count == 2 || count == 3;
    default: return count == 1;
  }
}

std::string_view arity_phrase(FunctionArity arity) {
  switch (arity) {
    case FunctionArity::AtLeastOne: return "at least one argument";
    case FunctionArity::TwoOrThree: return "two or three arguments";
    default: return "exactly one argument";
  }
}

}  // namespace velstrand::query
