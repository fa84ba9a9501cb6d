// Node patterns (first and later occurrences), relationship property maps,
// relationships to pieces, the pure-edge refusals and the relationship
// alias index.
#include "gql/lower/read/gql_lower_match.h"

#include <cmath>

#include <fmt/format.h>

#include "gql/syntax/gql_ast.h"
#include "gql/lower/read/gql_filter_operands.h"
#include "gql/lower/read/gql_lower_pushdown.h"
#include "gql/lower/read/gql_param_slots.h"
#include "query/requests/graph_debug_text.h"

namespace velstrand::gql {

using query::EdgeFilter;
using query::FilterExpr;
using query::FilterKind;
using query::GraphNodePattern;
using query::GraphPatternPiece;

namespace {

// Both the first and the later occurrence of a node use this, so validFrom or validTo in a node
// map is refused with the same words either way. The span is that of the key, not of the whole
// entry.
EngineError node_map_metadata_error(const GqlMapEntry& entry) {
  return EngineError::gql_semantic(
      GqlSemanticCode::InvalidPropertyAccess,
      fmt::format("element map metadata '{}' is valid only for relationships", entry.key), entry.key_span);
}


// Takes the value by copy and moves it into the filter, so a caller that is done with its value
// should pass it with std::move.
FilterExpr property_equals(const std::string& key, PropValue value) {
  FilterExpr f;
  f.kind = FilterKind::PropertyEquals;
  f.key = key;
  f.value = std::move(value);
  return f;
}

// The switch has no default, which lets the compiler warn when a direction is added. The return
// after it serves a value outside the enum.
EdgeDirection edge_direction(GqlDirection d) {
  switch (d) {
    case GqlDirection::Outgoing: return EdgeDirection::Outgoing;
    case GqlDirection::Incoming: return EdgeDirection::Incoming;
    case GqlDirection::Undirected: return EdgeDirection::Both;
  }
  return EdgeDirection::Outgoing;
}

// Keeps the written order and any repeats. A relationship without types gives an empty list.
std::vector<std::string> type_names(std::span<const GqlIdent> types) {
  std::vector<std::string> out;
  out.reserve(types.size());
  for (const GqlIdent& t : types) out.push_back(t.name);
  return out;
}

EngineError pure_edge_error(std::string_view text, SourceSpan span) {
  return EngineError::gql_unsupported(
      "edge label alternatives",
      fmt::format("{}; tracked for a future graph-row pure-edge enhancement so self-loop semantics stay exact", text),
      span);
}

// The first conjunct of `e` (through AND, left first) of the form
// type(alias) IN <two or more distinct labels>.
Result<bool> has_type_alternatives(const GqlExpr& e, std::string_view alias, const GqlParamMap& params) {
  // Looks through AND alone: a test under OR or NOT counts as no match. For alias r, type(r) IN
  // ['A', 'B'] is true, while type(r) IN ['A', 'A'] has one distinct label and is false. The
  // mirrored form, with the call on the right of IN, is not recognised.
  const auto* b = std::get_if<GqlExpr::Binary>(&e.node);
  if (b == nullptr) return false;
  if (b->op == GqlBinaryOp::And) {
    // The left side is finished first, so an evaluation error there is returned before the right
    // side is looked at, and a hit on the left leaves the right side unevaluated.
    if (VS_TRY(has_type_alternatives(*b->left, alias, params))) return true;
    return has_type_alternatives(*b->right, alias, params);
  }
  if (b->op != GqlBinaryOp::In) return false;
  const auto* call = std::get_if<GqlExpr::FunctionCall>(&b->left->node);
  if (call == nullptr || call->function != query::FunctionId::Type || call->args.size() != 1) return false;
  const auto* v = std::get_if<GqlExpr::Variable>(&call->args[0].node);
  if (v == nullptr || v->name != alias) return false;
  // The list may come from a parameter, which is why the parameters are passed down. Without a
  // constant list the conjunct counts as having no alternatives, whereas a failed evaluation is
  // returned as an error.
  std::optional<std::vector<PropValue>> list = VS_TRY(eval_gql_constant_list(*b->right, params));
  if (!list) return false;
  auto labels = constants_to_distinct_strings(*list);
  return labels && labels->size() >= 2;
}

// The fields both kinds of piece take from the relationship as written.
template <typename Piece>
Result<void> fill_piece(GqlPatternContext& ctx, const GqlAnalyzedRelationship& r, std::string_view filter_alias,
                        Piece& piece) {
  // Aliases of the piece itself, the path alias and the hop bounds are left to the caller, since
  // the two piece types differ there. On an error the piece is half filled and the caller must
  // drop it.
  piece.from_alias = r.left_alias;
  piece.to_alias = r.right_alias;
  piece.direction = edge_direction(r.direction);
  piece.label_filter = type_names(r.types);
  std::vector<EdgeFilter> leaves;
  // The property map may also add residual conjuncts and notes to the context, so a filter left
  // unset on the piece does not mean the relationship had no properties.
  VS_TRY(lower_gql_edge_property_map(ctx, filter_alias, r.properties, leaves));
  piece.filter = combine_filter_leaves(std::move(leaves));
  return {};
}

// Tests whether a property map is present, not whether it has entries. The variable is checked
// rather than the alias, because a node without a variable still carries an alias.
bool is_pure_edge_node(const GqlAnalyzedNodePattern& n) {
  return !n.variable && n.labels.empty() && !n.properties;
}

}  // namespace

// An empty input gives no filter at all rather than an And without children, and a single leaf is
// not wrapped, so callers can assign the result straight to a pattern's filter.
std::optional<FilterExpr> combine_filter_leaves(std::vector<FilterExpr> leaves) {
  if (leaves.empty()) return std::nullopt;
  if (leaves.size() == 1) return std::move(leaves[0]);
  FilterExpr all;
  all.kind = FilterKind::And;
  all.children = std::move(leaves);
  return all;
}

// Works by a round trip: convert to float, convert back, compare. Int 16777216 survives; 16777217
// becomes 16777216 on the way and gives nullopt. Callers then keep the constraint as a GQL
// expression, because a rounded weight would match the wrong edges.
std::optional<float> exact_float32(const PropValue& v) {
  switch (v.tag()) {
    case PropTag::Int: {
      int64_t i = v.as_int();
      auto f = static_cast<float>(i);
      double back = f;
      // The range test must come before the cast back. The largest int64 rounds up to 2^63 as a
      // float, and casting that to int64_t is undefined behaviour. The lower bound itself, -2^63,
      // is representable and passes.
      if (back >= 9223372036854775808.0 || back < -9223372036854775808.0) return std::nullopt;
      if (static_cast<int64_t>(back) != i) return std::nullopt;
      return f;
    }
    case PropTag::UInt: {
      uint64_t u = v.as_uint();
      auto f = static_cast<float>(u);
      double back = f;
      // Same guard for the unsigned case: the largest uint64 rounds up to 2^64, which does not fit
      // back into 64 bits.
      if (back >= 18446744073709551616.0) return std::nullopt;
      if (static_cast<uint64_t>(back) != u) return std::nullopt;
      return f;
    }
    case PropTag::Float: {
      double d = v.as_float();
      // NaN and the infinities cannot be bounds of a weight range. Of the finite values, 0.5 is
      // kept, while 0.1 loses digits in the narrowing and is refused.
      if (!std::isfinite(d)) return std::nullopt;
      auto f = static_cast<float>(d);
      if (static_cast<double>(f) != d) return std::nullopt;
      return f;
    }
    default:
      return std::nullopt;
  }
}

// Floats are refused even when whole, so 5.0 gives nullopt and stays a residual comparison.
std::optional<int64_t> exact_ms(const PropValue& v) {
  if (v.tag() == PropTag::Int) return v.as_int();
  if (v.tag() == PropTag::UInt && v.as_uint() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v.as_uint());
  }
  return std::nullopt;
}

// Sorts each map entry into a key lookup, a filter leaf or a residual conjunct. The leaves are
// joined into the pattern's filter at the end, and residuals and notes go to the context. The
// caller must use this for the first occurrence of an alias within a clause and
// node_occurrence_conjuncts for the rest.
Result<GraphNodePattern> lower_gql_node_pattern(GqlPatternContext& ctx, const GqlAnalyzedNodePattern& node) {
  GraphNodePattern out;
  out.alias = node.alias;
  // Labels are set before the properties are read, because the pattern is handed to
  // push_down_node_keys below and the key lookup depends on the label. Mode All means that (n:A:B)
  // needs both labels.
  if (!node.labels.empty()) {
    NodeLabelFilter labels;
    for (const GqlIdent& l : node.labels) labels.labels.push_back(l.name);
    labels.mode = NodeLabelFilterMode::All;
    out.label_filter = std::move(labels);
  }
  std::vector<FilterExpr> leaves;
  if (node.properties) {
    for (const GqlMapEntry& entry : *node.properties) {
      if (entry.key == "validFrom" || entry.key == "validTo") return Err(node_map_metadata_error(entry));
      // No value means the expression is not constant here. The evaluation also runs for weight,
      // where the value itself is unused, so an error in the expression is still reported.
      std::optional<PropValue> value = VS_TRY(eval_gql_constant(entry.value, *ctx.params));
      if (entry.key == "weight") {
        // A node's weight has no native leaf in this function, unlike a relationship's, so even a
        // constant weight becomes a residual conjunct.
        ctx.residual_filters.push_back(build_metadata_equality(node.alias, MetadataEqualityFunction::Weight, entry));
      } else if (entry.key == "elementKey") {
        if (value && value->tag() == PropTag::String) {
          // The key lookup elementKey(n) = k in WHERE gives; a pattern that
          // cannot have one keeps the key as a filter leaf, and so does the
          // empty key, which the leaf's normalization refuses as it did.
          if (!value->as_string().empty() && push_down_node_keys(ctx, out, {value->as_string()})) {
            // When the key came from a parameter, the parameter is noted together with the alias
            // it selects. A literal key needs no such note.
            if (const auto* p = std::get_if<GqlExpr::Parameter>(&entry.value.node)) note_gql_param_as_key(p->name, node.alias);
            continue;
          }
          FilterExpr f;
          f.kind = FilterKind::KeyEquals;
          f.key = value->as_string();
          leaves.push_back(std::move(f));
          // The last field of the note is on_edge, false for every note written in this function.
          ctx.pushdown_notes.push_back(
              {node.alias,
               fmt::format("elementKey({}) = {}", node.alias, query::graph_debug_quoted(value->as_string())), false});
        } else {
          // A key that is null, not text or not constant cannot be a key filter, so the comparison
          // is left to expression evaluation.
          ctx.residual_filters.push_back(
              build_metadata_equality(node.alias, MetadataEqualityFunction::ElementKey, entry));
        }
      } else if (!value || value->is_null()) {
        // Null is treated like a non-constant value: n.x = null follows the null rules of
        // expressions, which a native equality leaf would have to imitate.
        ctx.residual_filters.push_back(build_property_equality(node.alias, entry));
      } else {
        // The note is written before the leaf, since the next statement moves the value away.
        ctx.pushdown_notes.push_back(
            {node.alias,
             fmt::format("{}.{} = {}", node.alias, entry.key, query::graph_prop_value_debug_text(*value)), false});
        leaves.push_back(property_equals(entry.key, std::move(*value)));
      }
    }
  }
  out.filter = combine_filter_leaves(std::move(leaves));
  return out;
}

// Turns a repeated node into plain conditions on the alias already bound. (n:Person {age: 30})
// gives 'Person' IN labels(n) and n.age = 30, labels first. Nothing is evaluated here and no
// context is needed; the caller sends the result through WHERE pushdown, where it may still become
// native.
Result<std::vector<GqlExpr>> node_occurrence_conjuncts(const GqlAnalyzedNodePattern& node) {
  std::vector<GqlExpr> out;
  for (const GqlIdent& label : node.labels) {
    // All parts of the built expression carry the span of the label, so a later refusal points at
    // what was written.
    GqlExpr text{GqlExpr::Literal{GqlLiteral(label.name)}, label.span};
    GqlExpr::FunctionCall call = gql_function_call(query::FunctionId::Labels, label.span);
    call.args.push_back(GqlExpr{GqlExpr::Variable{node.alias}, label.span});
    GqlExpr labels{std::move(call), label.span};
    GqlExpr::Binary in{GqlBinaryOp::In, Box<GqlExpr>(std::move(text)), Box<GqlExpr>(std::move(labels))};
    out.push_back(GqlExpr{std::move(in), label.span});
  }
  if (node.properties) {
    for (const GqlMapEntry& entry : *node.properties) {
      if (entry.key == "validFrom" || entry.key == "validTo") return Err(node_map_metadata_error(entry));
      if (entry.key == "weight") {
        out.push_back(build_metadata_equality(node.alias, MetadataEqualityFunction::Weight, entry));
      } else if (entry.key == "elementKey") {
        out.push_back(build_metadata_equality(node.alias, MetadataEqualityFunction::ElementKey, entry));
      } else {
        out.push_back(build_property_equality(node.alias, entry));
      }
    }
  }
  return out;
}

// Each entry becomes a leaf in the caller's list or a residual conjunct in the context. A null map
// adds nothing. Leaves are appended, so the caller owns joining them.
Result<void> lower_gql_edge_property_map(GqlPatternContext& ctx, std::string_view filter_alias,
                                         const std::vector<GqlMapEntry>* properties,
                                         std::vector<EdgeFilter>& leaves) {
  if (!properties) return {};
  // The internal alias is for building expressions, the display text for notes. They differ just
  // for a relationship without a variable.
  bool anonymous = filter_alias == kGqlAnonymousEdgeAlias;
  std::string display(anonymous ? kGqlAnonymousEdgeDisplay : filter_alias);
  // An anonymous relationship has no variable that a residual expression could name, so a
  // constraint that fits no native filter has to be refused instead of postponed.
  auto not_native = [&](const GqlMapEntry& entry) {
    return EngineError::gql_semantic(GqlSemanticCode::InvalidPropertyAccess,
                                     "anonymous relationship property constraints must lower to native filters",
                                     entry.span);
  };
  for (const GqlMapEntry& entry : *properties) {
    if (entry.key == "elementKey") {
      return Err(EngineError::gql_semantic(
          GqlSemanticCode::InvalidPropertyAccess,
          fmt::format("element map metadata '{}' is valid only for nodes", entry.key), entry.key_span));
    }
    std::optional<PropValue> value = VS_TRY(eval_gql_constant(entry.value, *ctx.params));
    bool weight = entry.key == "weight";
    bool valid_from = entry.key == "validFrom";
    bool valid_to = entry.key == "validTo";
    if (weight || valid_from || valid_to) {
      // Stays empty when the value is not constant or does not convert exactly; the entry then
      // falls through to the residual path below.
      std::optional<FilterExpr> made;
      if (value && weight) {
        if (auto w = exact_float32(*value)) {
          FilterExpr f;
          f.kind = FilterKind::WeightRange;
          // Equality is written as a range with equal ends: weight 0.5 becomes 0.5 to 0.5. A
          // weight of 0.1 has no exact float and gets no range.
          f.weight_lower = *w;
          f.weight_upper = *w;
          made = std::move(f);
        }
      } else if (value) {
        if (auto ms = exact_ms(*value)) {
          FilterExpr f;
          // Times use the same one-point range: validFrom 1000 becomes 1000 to 1000 in the field
          // chosen by the key.
          f.kind = valid_from ? FilterKind::ValidFromRange : FilterKind::ValidToRange;
          f.ms_lower = *ms;
          f.ms_upper = *ms;
          made = std::move(f);
        }
      }
      if (made) {
        ctx.pushdown_notes.push_back(
            {display,
             fmt::format("{}({}) = {}", entry.key, display, query::graph_prop_value_debug_text(*value)), true});
        leaves.push_back(std::move(*made));
        continue;
      }
      if (anonymous) return Err(not_native(entry));
      auto fn = weight ? MetadataEqualityFunction::Weight
                       : valid_from ? MetadataEqualityFunction::ValidFrom : MetadataEqualityFunction::ValidTo;
      ctx.residual_filters.push_back(build_metadata_equality(filter_alias, fn, entry));
      continue;
    }
    if (value && !value->is_null()) {
      ctx.pushdown_notes.push_back(
          {display, fmt::format("{}.{} = {}", display, entry.key, query::graph_prop_value_debug_text(*value)), true});
      // The note above has already read the value, which is moved out here.
      leaves.push_back(property_equals(entry.key, std::move(*value)));
      continue;
    }
    if (anonymous) return Err(not_native(entry));
    ctx.residual_filters.push_back(build_property_equality(filter_alias, entry));
  }
  return {};
}

// Gives one piece per relationship in written order. The caller appends them to the clause's list,
// so the indexes of the alias index refer to that longer list and not to this result.
Result<std::vector<GraphPatternPiece>> lower_gql_relationship_pieces(GqlPatternContext& ctx,
                                                                    const GqlAnalyzedPathPattern& path,
                                                                    bool zero_hop_for_nodes) {
  std::vector<GraphPatternPiece> out;
  std::optional<std::string> path_alias;
  if (path.path_alias) path_alias = path.path_alias->name;
  if (path.relationships.empty()) {
    // The caller decides whether a lone node needs a piece; without one it is represented by its
    // node pattern alone.
    if (!zero_hop_for_nodes) return out;
    if (path.nodes.empty()) {
      return Err(EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression,
                                           "node-only pattern requires a node pattern", path.span));
    }
    // A path of zero hops from the node to itself binds no edge, but it gives the node a piece
    // and, if the pattern is named, a path value.
    query::GraphVariableLengthPattern zero;
    zero.path_alias = path_alias;
    zero.from_alias = path.nodes[0].alias;
    zero.to_alias = path.nodes[0].alias;
    zero.direction = EdgeDirection::Outgoing;
    zero.min_hops = 0;
    zero.max_hops = 0;
    out.emplace_back(std::move(zero));
    return out;
  }
  // A named path needs pieces that can carry the path alias. With a single relationship, or with
  // at least one quantified, every relationship becomes a variable-length piece. For p =
  // (a)-[]->(b)-[]->{1,3}(c) the pieces run 1..1 and 1..3 and both carry p. Several fixed
  // relationships alone stay edge pieces, without the path alias.
  bool captures = false;
  if (path_alias) {
    captures = path.relationships.size() == 1;
    for (const GqlAnalyzedRelationship& r : path.relationships) captures = captures || r.quantifier.has_value();
  }
  out.reserve(path.relationships.size());
  for (const GqlAnalyzedRelationship& r : path.relationships) {
    std::string filter_alias(r.alias ? std::string_view(*r.alias) : kGqlAnonymousEdgeAlias);
    if (r.quantifier || captures) {
      query::GraphVariableLengthPattern p;
      p.path_alias = path_alias;
      p.edge_alias = r.alias;
      if (r.quantifier && r.alias) {
        // An alias names one edge, so a range that could bind several or none is refused.
        if (r.quantifier->min != 1 || r.quantifier->max != 1) {
          return Err(EngineError::gql_unsupported(
              "multi-hop relationship-list aliases",
              "relationship aliases on variable-length patterns are supported only for exactly 1..1; return the "
              "path alias and inspect edge_ids instead",
              r.span));
        }
      }
      // A quantifier together with an alias has just been shown to be 1..1, so the other branch
      // covers it along with fixed relationships.
      if (r.quantifier && !r.alias) {
        p.min_hops = r.quantifier->min;
        p.max_hops = r.quantifier->max;
      } else {
        p.min_hops = 1;
        p.max_hops = 1;
      }
      VS_TRY(fill_piece(ctx, r, filter_alias, p));
      out.emplace_back(std::move(p));
    } else {
      query::GraphEdgePattern e;
      e.alias = r.alias;
      VS_TRY(fill_piece(ctx, r, filter_alias, e));
      out.emplace_back(std::move(e));
    }
  }
  return out;
}

// Takes the first WHERE that is present, not the WHERE of the first clause. Later ones are never
// read, even if they name the relationship.
Result<void> check_pure_edge_pattern(const std::vector<GqlAnalyzedMatch>& matches, const GqlAnalyzedPathPattern& path,
                                     const GqlParamMap& params) {
  const GqlExpr* first_where = nullptr;
  for (const GqlAnalyzedMatch& m : matches) {
    if (m.where) {
      first_where = &*m.where;
      break;
    }
  }
  return check_pure_edge_pattern_against(first_where, path, params);
}

Result<void> check_pure_edge_pattern_against(const GqlExpr* first_where, const GqlAnalyzedPathPattern& path,
                                             const GqlParamMap& params) {
  // The check concerns exactly one relationship between two bare nodes, such as ()-[r]->(). A
  // label, a variable or a property map on either end lets the pattern pass.
  if (path.nodes.size() != 2 || path.relationships.size() != 1) return {};
  if (!is_pure_edge_node(path.nodes[0]) || !is_pure_edge_node(path.nodes[1])) return {};
  const GqlAnalyzedRelationship& r = path.relationships[0];
  if (r.types.size() >= 2) {
    return Err(pure_edge_error(
        "relationship type alternatives on a pure edge match require graph-row pure-edge label-alternative support",
        r.span));
  }
  // With one type already written, an IN test in WHERE is not looked at. Without an alias there is
  // nothing that type() could refer to.
  if (!r.alias || !r.types.empty() || first_where == nullptr) return {};
  if (VS_TRY(has_type_alternatives(*first_where, *r.alias, params))) {
    return Err(pure_edge_error(
        "type(r) IN with multiple relationship labels on a pure edge match requires graph-row pure-edge "
        "label-alternative support",
        first_where->span));
  }
  return {};
}

// A zero-hop piece binds no edge and is not counted: one edge piece plus one 0..0 piece gives 1
// and false, while an edge piece plus a 1..3 piece gives 2 and true.
bool clause_needs_distinct_edges(const std::vector<GraphPatternPiece>& clause_pieces) {
  size_t binding = 0;
  for (const GraphPatternPiece& p : clause_pieces) {
    const query::GraphVariableLengthPattern* v = p.variable_length();
    if (p.edge() != nullptr || (v != nullptr && v->max_hops > 0)) ++binding;
  }
  return binding >= 2;
}

// Variable-length pieces are skipped but still advance the index, so it stays valid for the full
// list. If an alias occurs twice, emplace keeps the first piece. The list must not be reordered
// afterwards.
GqlEdgeAliasIndex build_edge_alias_index(const std::vector<GraphPatternPiece>& pieces) {
  GqlEdgeAliasIndex out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const query::GraphEdgePattern* e = pieces[i].edge();
    if (e != nullptr && e->alias) out.emplace(*e->alias, i);
  }
  return out;
}

}  // namespace velstrand::gql
