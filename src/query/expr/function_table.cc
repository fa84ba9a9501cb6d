/*
 * Holds the function table as a constexpr array built at compile time and answers lookups on it. A
 * name is resolved by a linear scan, with ASCII case folded for GQL and with exact spelling for
 * requests, and the caller gets a pointer into the array, valid for the life of the program. An id
 * is resolved by direct indexing, which works because the rows stand in FunctionId order. The
 * argument count check and its message phrase switch on the same arity, so the two must be changed
 * together.
 */
#include "query/expr/function_table.h"

#include <array>

namespace velstrand::query {

namespace {

using K = FunctionKind;
using A = FunctionArity;
using F = FunctionId;

// In FunctionId order: function_info indexes it.
constexpr std::array<FunctionInfo, 31> kFunctions = {{
    {F::Id, "id", "id", "Id", K::Metadata, A::One},
    {F::Labels, "labels", "labels", "Labels", K::Element, A::One},
    {F::Type, "type", "type", "Type", K::Element, A::One},
    {F::Length, "length", "length", "Length", K::Path, A::One},
    {F::StartNode, "startNode", "start_node", "StartNode", K::Endpoint, A::One},
    {F::EndNode, "endNode", "end_node", "EndNode", K::Endpoint, A::One},
    {F::Nodes, "nodes", "nodes", "Nodes", K::Path, A::One},
    {F::Relationships, "relationships", "relationships", "Relationships", K::Path, A::One},
    {F::Coalesce, "coalesce", "coalesce", "Coalesce", K::Value, A::AtLeastOne},
    {F::ToString, "toString", "to_string", "ToString", K::Value, A::One},
    {F::ToInteger, "toInteger", "to_integer", "ToInteger", K::Value, A::One},
    {F::ToFloat, "toFloat", "to_float", "ToFloat", K::Value, A::One},
    {F::Abs, "abs", "abs", "Abs", K::Value, A::One},
    {F::Floor, "floor", "floor", "Floor", K::Value, A::One},
    {F::Ceil, "ceil", "ceil", "Ceil", K::Value, A::One},
    {F::Round, "round", "round", "Round", K::Value, A::One},
    {F::Lower, "lower", "lower", "Lower", K::Value, A::One},
    {F::Upper, "upper", "upper", "Upper", K::Value, A::One},
    {F::Trim, "trim", "trim", "Trim", K::Value, A::One},
    {F::Substring, "substring", "substring", "Substring", K::Value, A::TwoOrThree},
    {F::Size, "size", "size", "Size", K::Value, A::One},
    {F::Head, "head", "head", "Head", K::Value, A::One},
    {F::Last, "last", "last", "Last", K::Value, A::One},
    {F::ElementKey, "elementKey", "", "ElementKey", K::Metadata, A::One},
    {F::Weight, "weight", "", "Weight", K::Metadata, A::One},
    {F::CreatedAt, "createdAt", "", "CreatedAt", K::Metadata, A::One},
    {F::UpdatedAt, "updatedAt", "", "UpdatedAt", K::Metadata, A::One},
    {F::ValidFrom, "validFrom", "", "ValidFrom", K::Metadata, A::One},
    {F::ValidTo, "validTo", "", "ValidTo", K::Metadata, A::One},
    {F::NodeIds, "nodeIds", "node_ids", "NodeIds", K::Path, A::One},
    {F::EdgeIds, "edgeIds", "edge_ids", "EdgeIds", K::Path, A::One},
}};

// Runs at compile time. A row left out of the 31 would leave a zeroed last entry whose id reads 0
// at position 30, so a short table fails the assert just as a swapped one does.
constexpr bool in_id_order() {
  for (size_t i = 0; i < kFunctions.size(); ++i) {
    if (static_cast<size_t>(kFunctions[i].id) != i) return false;
  }
  return true;
}
static_assert(in_id_order());

// Folds by byte range, without the locale: 'T' (84) becomes 't' (116), and bytes outside A to Z,
// UTF-8 ones included, pass unchanged.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool equal_folded(std::string_view written, std::string_view name) {
  // Equal lengths are what keep name[i] in range below.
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
    // Rows without a request name are skipped, so an empty word cannot match one of them.
    if (!f.request_name.empty() && f.request_name == name) return &f;
  }
  return nullptr;
}

// Rests on enum order: Substring (19) is at or below Last (22) and gives true, ElementKey (23)
// gives false, as does an id appended later.
bool is_graph_row_function(FunctionId id) { return id <= FunctionId::Last; }

// StartNode gives "startnode"; an id past the table gives the first entry's name, as function_info
// does.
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
