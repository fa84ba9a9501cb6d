// The names of the syntax tree that the later stages read: which metadata
// field or endpoint a function call reads, and the ASCII case folding that
// names are compared under. The parser's own header repeats none of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gql/syntax/gql_ast.h"
#include "query/expr/function_table.h"

namespace velstrand::gql {

// The metadata field a function reads (id, elementKey, ..., validTo), the
// endpoint of startNode and endNode; none for any other function.
std::optional<GqlMetadataField> gql_metadata_field(query::FunctionId f);
std::optional<GqlEndpoint> gql_endpoint_function(query::FunctionId f);
std::string ascii_lowercase(std::string_view s);

}  // namespace velstrand::gql
