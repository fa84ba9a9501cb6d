// WHERE pushdown: split at AND, classify each comparison (=, the four
// ranges with their mirror, IN) into a candidate, apply the candidate to
// the node pattern or Edge piece it names, or keep the conjunct residual
// and withdraw the notes its classification recorded.
#include "gql/lower/read/gql_lower_pushdown.h"

#include <cmath>
#include <limits>
#include <set>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "gql/lower/read/gql_filter_operands.h"
#include "gql/lower/read/gql_param_slots.h"
#include "query/requests/graph_debug_text.h"

namespace velstrand::gql {

using query::FilterExpr;
using query::FilterKind;
using query::GraphEdgePattern;
using query::GraphNodePattern;
using query::GraphPatternPiece;

namespace {

using K = FilterTarget::Kind;

// Filter on a node pattern. It also carries the filter that matches nothing when an id comparison
// can hold for no node.
struct NodeFilterCandidate {
  std::string alias;
  FilterExpr filter;
};
// The ids become the node pattern's candidates, any one of which may match, but only if the
// pattern has neither ids nor keys yet.
struct NodeIdsCandidate {
  std::string alias;
  std::vector<uint64_t> ids;
};
// The keys are still bare strings here. Each is paired with the node's label when the candidate is
// applied, so a pattern without exactly one required label turns it down.
struct NodeKeysCandidate {
  std::string alias;
  std::vector<std::string> keys;
  // The parameter the one key is, when it is one: a slot of the read.
  std::optional<std::string> param;
};
struct EdgeFilterCandidate {
  std::string alias;
  FilterExpr filter;
};
// These ids go into the context's edge_identities under the alias, not onto the edge pattern, and
// an alias takes only one such set.
struct EdgeIdsCandidate {
  std::string alias;
  std::vector<uint64_t> ids;
};
// The alias names the edge, but the ids land on the node pattern at that end of it. Which node
// that is depends on the edge's direction, so it is settled only in apply.
struct EndpointIdsCandidate {
  std::string alias;
  EndpointSide side;
  std::vector<uint64_t> ids;
};
// The text is the note for these labels. It travels in the candidate because apply records it
// itself, so Classified::note stays empty.
struct EdgeLabelsCandidate {
  std::string alias;
  std::vector<std::string> labels;
  std::string text;
};
// Ends classification: the target was recognised but the value or field cannot be pushed, so the
// swapped operands are not tried. A conjunct of an unhandled shape gets this too.
struct Residual {};
// This operand order gives no candidate. For = and the ranges, classify then tries the operands
// the other way round; if that fails as well, apply returns false and the conjunct stays a row
// test.
struct NotApplicable {};

using Candidate = std::variant<NodeFilterCandidate, NodeIdsCandidate, NodeKeysCandidate, EdgeFilterCandidate,
                               EdgeIdsCandidate, EndpointIdsCandidate, EdgeLabelsCandidate, Residual, NotApplicable>;

std::string debug(const PropValue& v) { return query::graph_prop_value_debug_text(v); }

std::string id_list_text(const std::vector<uint64_t>& ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

std::string value_list_text(const std::vector<PropValue>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug(values[i]);
  }
  return out + "]";
}

std::string quoted_list_text(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += query::graph_debug_quoted(texts[i]);
  }
  return out + "]";
}


// Both ends are inclusive and nullopt leaves an end open, so an equality passes the same value
// twice and a strict bound must be moved by one before it gets here.
FilterExpr ms_range(FilterKind kind, std::optional<int64_t> lower, std::optional<int64_t> upper) {
  FilterExpr f;
  f.kind = kind;
  f.ms_lower = lower;
  f.ms_upper = upper;
  return f;
}

// Inclusive at both ends, like ms_range, but in float: a strict bound has to be moved to the
// neighbouring float by the caller.
FilterExpr weight_range(std::optional<float> lower, std::optional<float> upper) {
  FilterExpr f;
  f.kind = FilterKind::WeightRange;
  f.weight_lower = lower;
  f.weight_upper = upper;
  return f;
}

// The default also catches Weight and CreatedAt, which have no time range of their own. Callers
// must deal with those two first, or they would be turned into an UpdatedAt filter.
FilterKind edge_time_kind(EdgeMetadataField f) {
  switch (f) {
    case EdgeMetadataField::ValidFrom: return FilterKind::ValidFromRange;
    case EdgeMetadataField::ValidTo: return FilterKind::ValidToRange;
    default: return FilterKind::UpdatedAtRange;
  }
}

std::string edge_call_text(const FilterTarget& t) {
  return fmt::format("{}({})", edge_metadata_field_name(t.edge_field), t.alias);
}

// The note of the candidate being classified; it is recorded only once the
// candidate is applied, which is the same as recording it at once and
// withdrawing it when the conjunct ends residual.
struct Classified {
  Candidate candidate;
  // Empty when the candidate brings its own text, when apply or push_down_node_keys builds it, or
  // when a filter that matches nothing is applied without a note.
  std::optional<std::string> note;
};

Classified residual() { return {Residual{}, std::nullopt}; }
Classified not_applicable() { return {NotApplicable{}, std::nullopt}; }

// Sets only the kind and the key; the caller fills in value, values or a bound to suit the kind.
FilterExpr property_filter(const FilterTarget& t, FilterKind kind) {
  FilterExpr f;
  f.kind = kind;
  f.key = t.key;
  return f;
}

// A property filter joins the node or the edge pattern its target names.
Classified property_candidate(FilterTarget& t, FilterExpr f, std::string note) {
  // The alias is moved out of the target here, so a caller has to format its note, which reads
  // that alias, before calling.
  if (t.kind == K::NodeProperty) return {NodeFilterCandidate{std::move(t.alias), std::move(f)}, std::move(note)};
  return {EdgeFilterCandidate{std::move(t.alias), std::move(f)}, std::move(note)};
}

Result<Classified> classify_equality(const GqlPatternContext& ctx, const GqlExpr& target_expr,
                                     const GqlExpr& value_expr) {
  std::optional<FilterTarget> t = classify_filter_target(target_expr, ctx.scope);
  if (!t) return not_applicable();
  std::optional<PropValue> value = VS_TRY(eval_gql_constant(value_expr, *ctx.params));
  // A comparison with null is never pushed: it gives no candidate from either side and so stays a
  // row test.
  if (!value || value->is_null()) return not_applicable();
  const PropValue& v = *value;
  switch (t->kind) {
    case K::NodeProperty:
    case K::EdgeProperty: {
      FilterExpr f = property_filter(*t, FilterKind::PropertyEquals);
      f.value = v;
      std::string note = fmt::format("{}.{} = {}", t->alias, t->key, debug(v));
      return property_candidate(*t, std::move(f), std::move(note));
    }
    // The constant has three outcomes besides an error: a usable id becomes the node's candidate,
    // an impossible one becomes a filter that matches nothing, and the rest stay residual. The
    // edge id and endpoint cases below follow the same pattern.
    case K::NodeId: {
      IdConstant id = VS_TRY(gql_constant_to_id(v, value_expr, "node id"));
      if (id.kind == IdConstant::Kind::Id) {
        return Classified{NodeIdsCandidate{t->alias, {id.id}}, fmt::format("id({}) = {}", t->alias, id.id)};
      }
      if (id.kind == IdConstant::Kind::Impossible) return Classified{NodeFilterCandidate{t->alias, never_matching_filter()}, std::nullopt};
      return residual();
    }
    case K::EdgeId: {
      IdConstant id = VS_TRY(gql_constant_to_id(v, value_expr, "edge id"));
      if (id.kind == IdConstant::Kind::Id) return Classified{EdgeIdsCandidate{t->alias, {id.id}}, std::nullopt};
      if (id.kind == IdConstant::Kind::Impossible) return Classified{EdgeFilterCandidate{t->alias, never_matching_filter()}, std::nullopt};
      return residual();
    }
    case K::EdgeEndpointId: {
      IdConstant id = VS_TRY(gql_constant_to_id(v, value_expr, "edge endpoint id"));
      if (id.kind == IdConstant::Kind::Id) return Classified{EndpointIdsCandidate{t->alias, t->side, {id.id}}, std::nullopt};
      // With an impossible endpoint id there is nothing to put on the node, so the edge itself
      // gets the filter that matches nothing.
      if (id.kind == IdConstant::Kind::Impossible) return Classified{EdgeFilterCandidate{t->alias, never_matching_filter()}, std::nullopt};
      return residual();
    }
    case K::EdgeType:
      // An empty or non-string type stays a row test and never reaches the edge's label filter.
      if (v.tag() != PropTag::String || v.as_string().empty()) return residual();
      return Classified{EdgeLabelsCandidate{t->alias, {v.as_string()},
                                            fmt::format("type() = {}", query::graph_debug_quoted(v.as_string()))},
                        std::nullopt};
    case K::NodeMetadata:
      if (t->node_field == NodeMetadataField::ElementKey) {
        if (v.tag() != PropTag::String) return residual();
        // The value has already been evaluated, but if it was written as a parameter its name is
        // kept too, so that apply can register the parameter as a key once the key is really on
        // the node.
        const auto* param = std::get_if<GqlExpr::Parameter>(&value_expr.node);
        return Classified{NodeKeysCandidate{t->alias, {v.as_string()}, param ? std::optional(param->name) : std::nullopt},
                          std::nullopt};
      }
      if (t->node_field == NodeMetadataField::UpdatedAt) {
        std::optional<int64_t> ms = exact_ms(v);
        if (!ms) return residual();
        // Equality is a range closed on one point: updated at 1000 becomes lower 1000, upper 1000.
        return Classified{NodeFilterCandidate{t->alias, ms_range(FilterKind::UpdatedAtRange, *ms, *ms)},
                          fmt::format("{} = {}", node_metadata_call_text(t->node_field, t->alias), *ms)};
      }
      return residual();
    case K::EdgeMetadata: {
      std::string note = fmt::format("{} = {}", edge_call_text(*t), debug(v));
      if (t->edge_field == EdgeMetadataField::Weight) {
        // The filter holds its bounds as float, so a value that exact_float32 gives no float for
        // stays residual and is not rounded into a different comparison.
        std::optional<float> w = exact_float32(v);
        if (!w) return residual();
        return Classified{EdgeFilterCandidate{t->alias, weight_range(*w, *w)}, std::move(note)};
      }
      // There is no range kind for CreatedAt, and edge_time_kind would map it to UpdatedAt, so it
      // must leave before that call.
      if (t->edge_field == EdgeMetadataField::CreatedAt) return residual();
      std::optional<int64_t> ms = exact_ms(v);
      if (!ms) return residual();
      return Classified{EdgeFilterCandidate{t->alias, ms_range(edge_time_kind(t->edge_field), *ms, *ms)}, std::move(note)};
    }
  }
  return residual();
}

// `op` is one of Lt, Le, Gt, Ge, with the target on the left.
Result<Classified> classify_range(const GqlPatternContext& ctx, GqlBinaryOp op, const GqlExpr& target_expr,
                                  const GqlExpr& value_expr) {
  std::optional<FilterTarget> t = classify_filter_target(target_expr, ctx.scope);
  if (!t) return not_applicable();
  std::optional<PropValue> value = VS_TRY(eval_gql_constant(value_expr, *ctx.params));
  if (!value) return not_applicable();
  const PropValue& v = *value;
  // The operator splits into two facts: which end it bounds and whether the bound itself is
  // excluded. For < both are true; for >= both are false.
  bool upper = op == GqlBinaryOp::Lt || op == GqlBinaryOp::Le;
  bool strict = op == GqlBinaryOp::Lt || op == GqlBinaryOp::Gt;
  std::string_view op_text = op == GqlBinaryOp::Lt ? "<" : op == GqlBinaryOp::Le ? "<=" : op == GqlBinaryOp::Gt ? ">" : ">=";
  // Infinite and NaN floats do not count as numeric, nor do strings or null, so a property range
  // over any of them stays residual.
  bool numeric = v.tag() == PropTag::Int || v.tag() == PropTag::UInt ||
                 (v.tag() == PropTag::Float && std::isfinite(v.as_float()));
  switch (t->kind) {
    case K::NodeProperty:
    case K::EdgeProperty: {
      if (!numeric) return residual();
      // Only one end is set, and ValueBound carries the strict flag, so the value needs no
      // adjusting. For n.age < 30 the upper bound is 30 with strict true and the lower one stays
      // unset.
      FilterExpr f = property_filter(*t, FilterKind::PropertyRange);
      (upper ? f.upper : f.lower) = ValueBound{v, strict};
      std::string note = fmt::format("{}.{} {} {}", t->alias, t->key, op_text, debug(v));
      return property_candidate(*t, std::move(f), std::move(note));
    }
    case K::NodeMetadata:
    case K::EdgeMetadata: {
      bool node = t->kind == K::NodeMetadata;
      if (node && t->node_field != NodeMetadataField::UpdatedAt) return not_applicable();
      if (!node && t->edge_field == EdgeMetadataField::CreatedAt) return not_applicable();
      if (!node && t->edge_field == EdgeMetadataField::Weight) {
        std::optional<float> w = exact_float32(v);
        if (!w) return residual();
        // weight_range is inclusive, so a strict bound moves to the next float inwards: weight <
        // 1.0 becomes an upper bound of about 0.99999994. If the largest finite float is exceeded
        // the step gives infinity, and the conjunct stays residual. The note still shows the
        // comparison as written.
        float bound = *w;
        if (strict) {
          float inf = std::numeric_limits<float>::infinity();
          bound = std::nextafter(*w, upper ? -inf : inf);
          if (std::isinf(bound)) return residual();
        }
        FilterExpr f = upper ? weight_range(std::nullopt, bound) : weight_range(bound, std::nullopt);
        return Classified{EdgeFilterCandidate{t->alias, std::move(f)},
                          fmt::format("{} {} {}", edge_call_text(*t), op_text, debug(v))};
      }
      std::optional<int64_t> ms = exact_ms(v);
      if (!ms) return residual();
      int64_t bound = *ms;
      // Strict bounds move by one millisecond: < 1000 gives upper 999 and > 1000 gives lower 1001.
      // At the very end of int64_t there is no such neighbour; the addition overflows and the
      // conjunct stays residual.
      if (strict && __builtin_add_overflow(bound, upper ? -1 : 1, &bound)) return residual();
      std::optional<int64_t> lo;
      std::optional<int64_t> hi;
      (upper ? hi : lo) = bound;
      if (node) {
        return Classified{NodeFilterCandidate{t->alias, ms_range(FilterKind::UpdatedAtRange, lo, hi)},
                          fmt::format("{} {} {}", node_metadata_call_text(t->node_field, t->alias), op_text, *ms)};
      }
      return Classified{EdgeFilterCandidate{t->alias, ms_range(edge_time_kind(t->edge_field), lo, hi)},
                        fmt::format("{} {} {}", edge_call_text(*t), op_text, debug(v))};
    }
    default:
      return not_applicable();
  }
}

Result<Classified> classify_in(const GqlPatternContext& ctx, const GqlExpr& target_expr, const GqlExpr& list_expr) {
  std::optional<FilterTarget> t = classify_filter_target(target_expr, ctx.scope);
  if (!t || t->kind == K::EdgeMetadata) return not_applicable();
  std::optional<std::vector<PropValue>> list = VS_TRY(eval_gql_constant_list(list_expr, *ctx.params));
  // An empty list is left to the row test, so the code below, and push_down_node_keys after it,
  // can count on at least one element.
  if (!list || list->empty()) return not_applicable();
  for (const PropValue& v : *list) {
    // A single null keeps the whole list out of pushdown. IN over a list with a null can yield
    // null where a plain set test would say false, so the row test has to decide.
    if (v.is_null()) return not_applicable();
  }
  switch (t->kind) {
    case K::NodeProperty:
    case K::EdgeProperty: {
      FilterExpr f = property_filter(*t, FilterKind::PropertyIn);
      f.values = *list;
      std::string note = fmt::format("{}.{} IN {}", t->alias, t->key, value_list_text(*list));
      return property_candidate(*t, std::move(f), std::move(note));
    }
    case K::NodeId:
    case K::EdgeId:
    case K::EdgeEndpointId: {
      IdListConstant ids = constants_to_ids(*list);
      if (ids.kind == IdListConstant::Kind::Unusable) return residual();
      // The list is usable but leaves no id that could match, so the conjunct becomes a filter
      // that matches nothing, on the node for id(n) and on the edge for the other two targets.
      if (ids.kind == IdListConstant::Kind::Empty) {
        if (t->kind == K::NodeId) return Classified{NodeFilterCandidate{t->alias, never_matching_filter()}, std::nullopt};
        return Classified{EdgeFilterCandidate{t->alias, never_matching_filter()}, std::nullopt};
      }
      if (t->kind == K::NodeId) {
        // The note is formatted before the ids are moved into the candidate; swapping the two
        // lines would print an empty list.
        std::string note = fmt::format("id({}) IN {}", t->alias, id_list_text(ids.ids));
        return Classified{NodeIdsCandidate{t->alias, std::move(ids.ids)}, std::move(note)};
      }
      if (t->kind == K::EdgeId) return Classified{EdgeIdsCandidate{t->alias, std::move(ids.ids)}, std::nullopt};
      return Classified{EndpointIdsCandidate{t->alias, t->side, std::move(ids.ids)}, std::nullopt};
    }
    case K::EdgeType: {
      auto labels = constants_to_distinct_strings(*list);
      if (!labels) return residual();
      std::string text = fmt::format("type() IN {}", quoted_list_text(*labels));
      return Classified{EdgeLabelsCandidate{t->alias, std::move(*labels), std::move(text)}, std::nullopt};
    }
    case K::NodeMetadata: {
      if (t->node_field != NodeMetadataField::ElementKey) return residual();
      // Distinct keys in first-seen order; a set keeps a long list linear.
      std::vector<std::string> keys;
      std::set<std::string_view> seen;
      for (const PropValue& v : *list) {
        // One non-string element keeps the whole conjunct residual; the strings are not pushed
        // without it.
        if (v.tag() != PropTag::String) return residual();
        if (seen.insert(v.as_string()).second) keys.push_back(v.as_string());
      }
      return Classified{NodeKeysCandidate{t->alias, std::move(keys), std::nullopt}, std::nullopt};
    }
    default:
      return residual();
  }
}

// Gives the operator that holds after the operands change sides: 30 > n.age becomes n.age < 30.
// Only the four range operators may come in, since the default answers Le for anything that is not
// Lt, Le or Gt.
GqlBinaryOp mirrored(GqlBinaryOp op) {
  switch (op) {
    case GqlBinaryOp::Lt: return GqlBinaryOp::Gt;
    case GqlBinaryOp::Le: return GqlBinaryOp::Ge;
    case GqlBinaryOp::Gt: return GqlBinaryOp::Lt;
    default: return GqlBinaryOp::Le;
  }
}

Result<Classified> classify(const GqlPatternContext& ctx, const GqlExpr& conjunct) {
  const auto* b = std::get_if<GqlExpr::Binary>(&conjunct.node);
  if (b == nullptr) return residual();
  switch (b->op) {
    // The result is handed on as it is: a candidate holds a whole filter,
    // which is not cheap to move.
    case GqlBinaryOp::Eq: {
      Result<Classified> c = classify_equality(ctx, *b->left, *b->right);
      // Only NotApplicable earns a second try, as for 5 = n.x, where the left side is no target.
      // An error or a Residual from the first try is final.
      if (c && std::holds_alternative<NotApplicable>(c->candidate)) c = classify_equality(ctx, *b->right, *b->left);
      return c;
    }
    case GqlBinaryOp::Lt:
    case GqlBinaryOp::Le:
    case GqlBinaryOp::Gt:
    case GqlBinaryOp::Ge: {
      Result<Classified> c = classify_range(ctx, b->op, *b->left, *b->right);
      if (c && std::holds_alternative<NotApplicable>(c->candidate)) {
        c = classify_range(ctx, mirrored(b->op), *b->right, *b->left);
      }
      return c;
    }
    case GqlBinaryOp::In:
      // IN has no mirror: its right side is the list, so the operands are tried in this order
      // only.
      return classify_in(ctx, *b->left, *b->right);
    default:
      return residual();
  }
}

// The graph-row engine takes a node pattern's ids and keys together as its
// candidates, any of them: a second identity conjunct on the same node,
// of either kind, has to stay a row test to hold as well.
bool names_candidates(const GraphNodePattern& n) { return !n.ids.empty() || !n.keys.empty(); }

// Null for an unknown alias or an index beyond the vector, which callers turn into a residual
// conjunct. The pointer goes into the vector, so it must not outlive a change in the vector's
// size.
GraphNodePattern* node_of(std::vector<GraphNodePattern>& nodes, const GqlNodeAliasMap& aliases, std::string_view a) {
  auto it = aliases.find(a);
  if (it == aliases.end() || it->second >= nodes.size()) return nullptr;
  return &nodes[it->second];
}

GraphEdgePattern* edge_of(std::vector<GraphPatternPiece>& pieces, const GqlEdgeAliasIndex& aliases, std::string_view a) {
  auto it = aliases.find(a);
  if (it == aliases.end() || it->second >= pieces.size()) return nullptr;
  return pieces[it->second].edge();
}

// Applies a candidate; false when the conjunct has to stay residual.
bool apply(GqlPatternContext& ctx, Candidate& candidate, std::optional<std::string>& note,
           std::vector<GraphNodePattern>& nodes, std::vector<GraphPatternPiece>& pieces,
           const GqlNodeAliasMap& node_aliases, const GqlEdgeAliasIndex& edge_aliases) {
  auto record = [&](const std::string& alias, std::string text, bool on_edge) {
    ctx.pushdown_notes.push_back(GqlPushdownNote{alias, std::move(text), on_edge});
  };
  // A filter candidate joins the node's or the edge's own filter.
  auto and_filter = [&](auto* pattern, auto& c, bool on_edge) {
    if (pattern == nullptr) return false;
    // Filters from several conjuncts add up here, so unlike ids and keys a second one on the same
    // pattern is no reason to refuse.
    and_into_filter(pattern->filter, std::move(c.filter));
    if (note) record(c.alias, std::move(*note), on_edge);
    return true;
  };
  if (auto* c = std::get_if<NodeFilterCandidate>(&candidate)) {
    return and_filter(node_of(nodes, node_aliases, c->alias), *c, false);
  }
  if (auto* c = std::get_if<NodeIdsCandidate>(&candidate)) {
    GraphNodePattern* n = node_of(nodes, node_aliases, c->alias);
    // The first identity conjunct wins. In id(n) = 3 AND id(n) IN [3, 4] the node gets ids {3} and
    // the second conjunct stays a row test; adding its ids would widen the match to 4.
    if (n == nullptr || names_candidates(*n)) return false;
    n->ids = std::move(c->ids);
    if (note) record(c->alias, std::move(*note), false);
    return true;
  }
  if (auto* c = std::get_if<NodeKeysCandidate>(&candidate)) {
    GraphNodePattern* n = node_of(nodes, node_aliases, c->alias);
    if (n == nullptr || !push_down_node_keys(ctx, *n, c->keys)) return false;
    // Done only after the key has been accepted, so a parameter whose conjunct stays residual is
    // not registered as a key. The note itself was recorded by push_down_node_keys.
    if (c->param) note_gql_param_as_key(*c->param, c->alias);
    return true;
  }
  if (auto* c = std::get_if<EdgeFilterCandidate>(&candidate)) {
    return and_filter(edge_of(pieces, edge_aliases, c->alias), *c, true);
  }
  if (auto* c = std::get_if<EdgeIdsCandidate>(&candidate)) {
    // The alias must be a known edge without an identity set yet; a second id conjunct on the same
    // edge stays residual.
    if (!edge_aliases.contains(c->alias) || ctx.edge_identities.contains(c->alias)) return false;
    std::string text = c->ids.size() == 1 ? fmt::format("id({}) = {}", c->alias, c->ids[0])
                                          : fmt::format("id({}) IN {}", c->alias, id_list_text(c->ids));
    ctx.edge_identities.emplace(c->alias, std::move(c->ids));
    record(c->alias, std::move(text), true);
    return true;
  }
  if (auto* c = std::get_if<EndpointIdsCandidate>(&candidate)) {
    GraphEdgePattern* e = edge_of(pieces, edge_aliases, c->alias);
    // An undirected pattern may match with either node as the start, so the ids cannot be tied to
    // one of them.
    if (e == nullptr || e->direction == EdgeDirection::Both) return false;
    bool outgoing = e->direction == EdgeDirection::Outgoing;
    // An outgoing edge starts at its from node, an incoming one at its to node. For (a)<-[r]-(b),
    // with a as from and b as to, id(startNode(r)) = 7 therefore puts 7 on b.
    const std::string& node_alias = (c->side == EndpointSide::Start) == outgoing ? e->from_alias : e->to_alias;
    GraphNodePattern* n = node_of(nodes, node_aliases, node_alias);
    if (n == nullptr || names_candidates(*n)) return false;
    std::string call = fmt::format("id({}({}))", c->side == EndpointSide::Start ? "startNode" : "endNode", c->alias);
    std::string text = c->ids.size() == 1 ? fmt::format("{} = {}", call, c->ids[0])
                                          : fmt::format("{} IN {}", call, id_list_text(c->ids));
    n->ids = std::move(c->ids);
    record(c->alias, std::move(text), true);
    return true;
  }
  if (auto* c = std::get_if<EdgeLabelsCandidate>(&candidate)) {
    GraphEdgePattern* e = edge_of(pieces, edge_aliases, c->alias);
    if (e == nullptr) return false;
    if (e->label_filter.empty()) {
      e->label_filter = c->labels;
    } else {
      // Two label conditions must both hold, so the lists are intersected in the pattern's order:
      // [A, B, C] with type IN [C, B] leaves [B, C].
      std::vector<std::string> kept;
      for (const std::string& l : e->label_filter) {
        for (const std::string& wanted : c->labels) {
          if (l == wanted) {
            kept.push_back(l);
            break;
          }
        }
      }
      // An empty label_filter means no restriction, as the branch above shows, so storing an empty
      // intersection would let every type through. The filter is left as it was and the row test
      // rejects the rows.
      if (kept.empty()) return false;
      e->label_filter = std::move(kept);
    }
    record(c->alias, c->text, true);
    return true;
  }
  // Residual and NotApplicable match none of the branches and end here.
  return false;
}

}  // namespace

bool push_down_node_keys(GqlPatternContext& ctx, GraphNodePattern& node, const std::vector<std::string>& keys) {
  // A key query is a pair of one label and one key, so the node must require exactly one label;
  // with none, several, or another mode the pair is not determined. Ids or keys already present
  // also rule it out, and nothing has been changed when false is returned.
  if (names_candidates(node) || !node.label_filter || node.label_filter->mode != NodeLabelFilterMode::All ||
      node.label_filter->labels.size() != 1) {
    return false;
  }
  // For label Person and keys a and b this adds (Person, a) and (Person, b). The caller must pass
  // at least one key: with none the node would stay unrestricted although the result says the
  // condition was applied.
  for (const std::string& key : keys) node.keys.push_back(query::NodeKeyQuery{node.label_filter->labels[0], key});
  std::string text = keys.size() == 1
                         ? fmt::format("elementKey({}) = {}", node.alias, query::graph_debug_quoted(keys[0]))
                         : fmt::format("elementKey({}) IN {}", node.alias, quoted_list_text(keys));
  ctx.pushdown_notes.push_back(GqlPushdownNote{node.alias, std::move(text), false});
  return true;
}

// The range runs from 1 up to 0, so no timestamp lies in it. It serves nodes and edges alike.
FilterExpr never_matching_filter() { return ms_range(FilterKind::UpdatedAtRange, 1, 0); }

void and_into_filter(std::optional<FilterExpr>& target, FilterExpr filter) {
  if (!target) {
    target = std::move(filter);
    return;
  }
  // An existing And is extended in place, which keeps the tree flat: f1, then And[f1, f2], then
  // And[f1, f2, f3]. An incoming filter that is itself an And is added as one child.
  if (target->kind == FilterKind::And) {
    target->children.push_back(std::move(filter));
    return;
  }
  FilterExpr all;
  all.kind = FilterKind::And;
  all.children.push_back(std::move(*target));
  all.children.push_back(std::move(filter));
  target = std::move(all);
}

Result<void> push_down_where_conjunct(GqlPatternContext& ctx, const GqlExpr& conjunct,
                                      std::vector<GraphNodePattern>& nodes, std::vector<GraphPatternPiece>& pieces,
                                      const GqlNodeAliasMap& node_aliases, const GqlEdgeAliasIndex& edge_aliases) {
  // Only AND is split, since each side must then hold by itself; an OR reaches classify whole and
  // stays residual. Left goes before right, which decides which of two identity conjuncts on one
  // node is pushed. If the right side fails, what the left side has pushed stays in place.
  if (const auto* b = std::get_if<GqlExpr::Binary>(&conjunct.node); b != nullptr && b->op == GqlBinaryOp::And) {
    VS_TRY(push_down_where_conjunct(ctx, *b->left, nodes, pieces, node_aliases, edge_aliases));
    return push_down_where_conjunct(ctx, *b->right, nodes, pieces, node_aliases, edge_aliases);
  }
  size_t notes_before = ctx.pushdown_notes.size();
  Result<Classified> c = classify(ctx, conjunct);
  if (!c) return Err(std::move(c.error()));
  if (!apply(ctx, c->candidate, c->note, nodes, pieces, node_aliases, edge_aliases)) {
    ctx.pushdown_notes.resize(notes_before);
    // The residual list gets its own copy, because the conjunct is only borrowed from the caller's
    // expression. Each conjunct ends up either applied to a pattern or in this list, so no
    // condition is lost.
    ctx.residual_filters.push_back(clone_gql_expr(conjunct));
  }
  return {};
}

}  // namespace velstrand::gql
