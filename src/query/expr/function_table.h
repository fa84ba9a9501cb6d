// The one table of the functions expressions call. A name resolves to a
// FunctionId once, where a statement or a request is bound (the GQL parser
// for a call, the request converter for a request's function word); from
// then on binding checks, type inference, lowering and evaluation switch on
// the id and read the name a message prints from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velstrand::query {

// Every function an expression can call: the graph-row functions (Id ..
// Last, the ones a GraphExpr::Function calls), then the metadata fields only
// GQL names and the path id lists, which lower to field reads rather than to
// a call. The number is the function byte of a request and the code
// fingerprints hash: append only.
enum class FunctionId : uint8_t {
  Id = 0,
  Labels,
  Type,
  Length,
  StartNode,
  EndNode,
  Nodes,
  Relationships,
  Coalesce,
  ToString,
  ToInteger,
  ToFloat,
  Abs,
  Floor,
  Ceil,
  Round,
  Lower,
  Upper,
  Trim,
  Substring,
  Size,
  Head,
  Last,
  ElementKey,
  Weight,
  CreatedAt,
  UpdatedAt,
  ValidFrom,
  ValidTo,
  NodeIds,
  EdgeIds,
};

enum class FunctionArity : uint8_t { One = 0, AtLeastOne, TwoOrThree };

// What a call reads: evaluated argument values, or the binding its one
// alias argument names.
enum class FunctionKind : uint8_t {
  Value = 0,  // coalesce, the conversions, rounding, text, size, head, last
  Metadata,   // id, elementKey, weight, createdAt, updatedAt, validFrom, validTo
  Endpoint,   // startNode, endNode
  Element,    // type, labels
  Path,       // length, nodes, relationships, nodeIds, edgeIds
};

struct FunctionInfo {
  FunctionId id;
  std::string_view name;          // as GQL writes it and graph-row messages print it ("toString")
  std::string_view request_name;  // as requests spell it and their messages print it ("to_string"); empty: GQL only
  std::string_view variant_name;  // as debug texts print it ("ToString")
  FunctionKind kind;
  FunctionArity arity;
};

// The entry of `id`; an id past the table (never resolved from a name)
// reads as the first entry.
const FunctionInfo& function_info(FunctionId id);
bool is_known_function(FunctionId id);

// The function GQL calls `name`, ASCII case folded; nullptr when there is none.
const FunctionInfo* find_gql_function(std::string_view name);

// The function a request's word `name` names (exact spelling); nullptr when there is none.
const FunctionInfo* find_request_function(std::string_view name);

// Whether a graph-row expression calls `id` (false for the GQL-only ones,
// which lower to field reads).
bool is_graph_row_function(FunctionId id);

// The name in ASCII lower case ("tostring"), as the mutation RETURN's
// refusal of an alias of the wrong kind prints it (gql_mutation_return_tail.cc);
// no reader compares names: calls are told apart by their ids.
std::string lowered_function_name(FunctionId id);

bool accepts_argument_count(FunctionArity arity, size_t count);
// "exactly one argument", "at least one argument", "two or three arguments".
std::string_view arity_phrase(FunctionArity arity);

}  // namespace velstrand::query
