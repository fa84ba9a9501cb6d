// The fingerprint byte stream. One walk, FeedWalk, turns every request type
// into hasher input with an explicit stack of steps: visiting a node appends
// its bytes and sub-trees, in stream order, as steps, and the steps run from
// the top of the stack. The steps' order is the encoding; the tags:
//
// GraphExpr: Null 0x00, Bool 0x01, Int 0x02, UInt 0x03, Float 0x04 (the bit
//   pattern), String 0x05, Bytes 0x06, List 0x07, Map 0x08 (entries by
//   ascending key), Param 0x09 (the name), Binding 0x0A, Property 0x0B,
//   NodeField 0x0C, EdgeField 0x0D, PathField 0x0E (alias, field byte),
//   Function 0x0F (function byte, arguments), Unary 0x10 (op, operand),
//   Binary 0x11 (op, left, right), IsNull 0x12, IsNotNull 0x13, Case 0x14
//   (optional operand, branches as when/then, optional else), AggregateCall
//   0x15 (function, distinct, optional argument), ExistsSubquery 0x16 (the
//   Call stage's payload), MapEntry 0x17 (the map expression, the key).
// Parameter and filter values: their tag (Null 0 ... Map 8), then payload.
// Node filters: PropertyEquals 0x00, PropertyIn 0x01, PropertyRange 0x02,
//   PropertyExists 0x03, PropertyMissing 0x04, UpdatedAtRange 0x05, And
//   0x06, Or 0x07, Not 0x08, IdRange 0x0D, KeyEquals 0x0E, KeyIn 0x0F,
//   WeightRange 0x10 (with its flags), CreatedAtRange 0x11.
// Edge filters: the five property kinds 0x00-0x04, WeightRange 0x05 (no
//   flags), UpdatedAtRange 0x06, ValidAt 0x07, ValidFromRange 0x08,
//   ValidToRange 0x09, And 0x0A, Or 0x0B, Not 0x0C, IdRange 0x0D,
//   CreatedAtRange 0x0E. A range bound: absent 0, included 1, excluded 2,
//   then the value. Kinds a request of that side never holds (True, False,
//   the other side's kinds): 0xFF and the kind.
// Pieces: Edge 0x00, Optional 0x01, VariableLength 0x02 (hops one byte
//   each); directions Outgoing 0, Incoming 1, Both 2.
// Stages: Match 0x01 (0x06 when edge-distinct), Project 0x02, Union 0x03,
//   ShortestPath 0x04 (mode and direction as discriminant + 1, hops widened
//   to 8 bytes), Call 0x05; a nested pipeline feeds only its stages and
//   their output column names.
// Endpoints: Alias 0x01, NodeId 0x02, NodeKey 0x03, Expr 0x04.
// Projections: Auto 0x00, IdOnly 0x01, Element 0x02 (detail), Selected 0x03;
//   selected Node 0x00, Edge 0x01, Path 0x02 (its node and edge selections as
//   whole variants, tag included); property selection None 0, Keys 1, All 2.
#include "query/plan/graph_fingerprint.h"

#include <bit>
#include <iterator>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "query/requests/graph_request_depth.h"
#include "query/requests/graph_validate_expr.h"
#include "util/hash.h"
#include "util/thread_storage.h"

namespace velstrand::query {

namespace {

constexpr GraphFingerprint seed_of(std::string_view text) {
  GraphFingerprint state = kFnv128Offset;
  for (char c : text) {
    state ^= static_cast<uint8_t>(c);
    state *= kFnv128Prime;
  }
  return state;
}

// The texts are part of the format: changing one invalidates every cursor
// of that kind.
constexpr GraphFingerprint kSeeds[] = {
    seed_of("velstrand graph-row query fingerprint"),
    seed_of("velstrand graph-row order fingerprint"),
    seed_of("velstrand graph-row output fingerprint"),
    seed_of("velstrand graph-row params fingerprint"),
    seed_of("velstrand pipeline query fingerprint"),
    seed_of("velstrand pipeline order fingerprint"),
    seed_of("velstrand pipeline output fingerprint"),
    seed_of("velstrand pipeline params fingerprint"),
    seed_of("velstrand pipeline page fingerprint"),
};

// The stream tag of each GraphExpr form, by discriminant: the first sixteen
// are their discriminants, the rest are not.
constexpr uint8_t kExprTags[] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x15,  // AggregateCall
    0x16,  // ExistsSubquery
    0x10,  // Unary
    0x11,  // Binary
    0x14,  // Case
    0x12,  // IsNull
    0x13,  // IsNotNull
    0x17,  // MapEntry
};
static_assert(std::size(kExprTags) == std::variant_size_v<GraphExpr::Node>);

uint8_t direction_byte(EdgeDirection d) {
  switch (d) {
    case EdgeDirection::Outgoing: return 0;
    case EdgeDirection::Incoming: return 1;
    case EdgeDirection::Both: return 2;
  }
  return 0;
}

// Each filter kind's tag on the node side and on the edge side, in the
// order of FilterKind; 0xFF where the side has no such filter.
struct FilterTags {
  uint8_t node;
  uint8_t edge;
};
constexpr FilterTags kFilterTags[] = {
    {0xFF, 0xFF},  // AlwaysTrue
    {0xFF, 0xFF},  // AlwaysFalse
    {0x0D, 0x0D},  // IdRange
    {0x0E, 0xFF},  // KeyEquals
    {0x0F, 0xFF},  // KeyIn
    {0x00, 0x00},  // PropertyEquals
    {0x01, 0x01},  // PropertyIn
    {0x02, 0x02},  // PropertyRange
    {0x03, 0x03},  // PropertyExists
    {0x04, 0x04},  // PropertyMissing
    {0x05, 0x06},  // UpdatedAtRange
    {0x10, 0x05},  // WeightRange
    {0x11, 0x0E},  // CreatedAtRange
    {0xFF, 0x07},  // ValidAt
    {0xFF, 0x08},  // ValidFromRange
    {0xFF, 0x09},  // ValidToRange
    {0x06, 0x0A},  // And
    {0x07, 0x0B},  // Or
    {0x08, 0x0C},  // Not
};
static_assert(std::size(kFilterTags) == static_cast<size_t>(FilterKind::Not) + 1);

uint8_t filter_tag(FilterKind k, bool node) {
  const auto i = static_cast<size_t>(k);
  if (i >= std::size(kFilterTags)) return 0xFF;
  return node ? kFilterTags[i].node : kFilterTags[i].edge;
}

constexpr std::string_view kPathFieldNames[] = {"node_ids", "edge_ids", "length"};

class FeedWalk {
 public:
  enum class Kind : uint8_t { Byte, U64, U32, Str, Expr, Prop, Filter, Piece, Stages, Stage, Names };
  struct Step {
    Kind kind;
    uint64_t n;
    const void* p;
  };
  // The two step lists, empty between walks.
  struct Lists {
    std::vector<Step> stack;
    std::vector<Step> seq;
  };

  FeedWalk(GraphFingerprintHasher& h, Lists lists)
      : h_(h), stack_(std::move(lists.stack)), seq_(std::move(lists.seq)) {}
  // The lists, emptied, with their room.
  Lists release() && {
    stack_.clear();
    seq_.clear();
    return {std::move(stack_), std::move(seq_)};
  }

  // Steps are queued in stream order; run() feeds them.
  void byte(uint8_t b) { seq_.push_back({Kind::Byte, b, nullptr}); }
  void boolean(bool b) { byte(b ? 1 : 0); }
  void u64(uint64_t v) { seq_.push_back({Kind::U64, v, nullptr}); }
  void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
  void string(std::string_view s) { seq_.push_back({Kind::Str, s.size(), s.data()}); }
  void byte_string(std::span<const uint8_t> b) { seq_.push_back({Kind::Str, b.size(), b.data()}); }
  void string_list(std::span<const std::string> l) {
    u64(l.size());
    for (const std::string& s : l) string(s);
  }
  void opt_string(const std::optional<std::string>& s) {
    boolean(s.has_value());
    if (s) string(*s);
  }
  void opt_i64(const std::optional<int64_t>& v) {
    boolean(v.has_value());
    if (v) i64(*v);
  }
  void opt_u64(const std::optional<uint64_t>& v) {
    boolean(v.has_value());
    if (v) u64(*v);
  }
  void opt_f32(const std::optional<float>& v) {
    boolean(v.has_value());
    if (v) u64_bytes4(std::bit_cast<uint32_t>(*v));
  }
  void expr(const GraphExpr& e) { seq_.push_back({Kind::Expr, 0, &e}); }
  void opt_expr(const GraphExpr* e) {
    boolean(e != nullptr);
    if (e) expr(*e);
  }
  void opt_expr(const std::optional<GraphExpr>& e) { opt_expr(e ? &*e : nullptr); }
  void opt_expr(const GraphBox<GraphExpr>& e) { opt_expr(e.get()); }
  void exprs(std::span<const GraphExpr> es) {
    u64(es.size());
    for (const GraphExpr& e : es) expr(e);
  }
  void prop(const PropValue& v) { seq_.push_back({Kind::Prop, 0, &v}); }
  void filter(const FilterExpr& f, FilterSide side) {
    seq_.push_back({Kind::Filter, static_cast<uint64_t>(side), &f});
  }
  void opt_filter(const std::optional<FilterExpr>& f, FilterSide side) {
    boolean(f.has_value());
    if (f) filter(*f, side);
  }
  void node_patterns(std::span<const GraphNodePattern> ns) {
    u64(ns.size());
    for (const GraphNodePattern& n : ns) node_pattern(n);
  }
  void pieces(std::span<const GraphPatternPiece> ps) {
    u64(ps.size());
    for (const GraphPatternPiece& p : ps) seq_.push_back({Kind::Piece, 0, &p});
  }
  // What a recorder adds after a nested pipeline's stages: the request
  // but its stages (the read epoch and page only `with_page`).
  void query_rest(const GraphPipelineQuery& q, bool with_page) {
    // A value no stage references is read by nothing a compile makes (the
    // node ids and keys a statement substitutes are taken per call), so
    // only its name tells two requests apart.
    GraphParamNames used;
    collect_graph_pipeline_params(q, used);
    u64(q.params.size());
    for (const auto& [name, value] : q.params) {
      string(name);
      const bool referenced = used.contains(name);
      boolean(referenced);
      if (referenced) prop(value);
    }
    if (with_page) {
      opt_i64(q.at_epoch);
      u64(q.page.skip);
      u64(q.page.limit);
      opt_string(q.page.cursor);
    }
    byte(static_cast<uint8_t>(q.output.mode));
    boolean(q.output.compact_rows);
    boolean(q.output.include_vectors);
    const GraphPipelineOptions& o = q.options;
    boolean(o.allow_full_scan);
    for (uint64_t v : {o.max_rows, o.max_pipeline_rows, o.max_groups, o.max_collect_items, o.max_union_branches,
                       o.max_subquery_invocations, o.max_subquery_depth, o.max_shortest_path_pairs,
                       o.max_intermediate_bindings, o.max_frontier}) {
      u64(v);
    }
    byte(o.max_path_hops);
    for (uint64_t v : {o.max_paths_per_start, o.max_order_materialization, o.max_skip, o.max_cursor_bytes,
                       o.max_query_bytes, o.max_param_bytes, o.max_ast_depth, o.max_literal_items}) {
      u64(v);
    }
    boolean(o.include_plan);
    boolean(o.profile);
  }
  void stages(std::span<const GraphPipelineStage> ss) { seq_.push_back({Kind::Stages, ss.size(), ss.data()}); }
  void stage_names(std::span<const GraphPipelineStage> ss) { seq_.push_back({Kind::Names, ss.size(), ss.data()}); }
  void order_items(std::span<const GraphOrderItem> items) {
    u64(items.size());
    for (const GraphOrderItem& i : items) {
      expr(i.expr);
      byte(static_cast<uint8_t>(i.direction));
    }
  }
  void project_items(std::span<const GraphProjectItem> items) {
    u64(items.size());
    for (const GraphProjectItem& i : items) {
      expr(i.expr);
      opt_string(i.alias);
      item_projection(i.projection);
    }
  }
  void selected(const GraphSelectedProjection& p) {
    if (const auto* n = std::get_if<GraphSelectedNodeProjection>(&p)) {
      node_selection(*n);
    } else if (const auto* e = std::get_if<GraphSelectedEdgeProjection>(&p)) {
      edge_selection(*e);
    } else {
      const auto& path = std::get<GraphSelectedPathProjection>(p);
      byte(0x02);
      boolean(path.node_ids);
      boolean(path.edge_ids);
      boolean(path.nodes.has_value());
      if (path.nodes) node_selection(*path.nodes);
      boolean(path.edges.has_value());
      if (path.edges) edge_selection(*path.edges);
    }
  }
  void endpoint(const GraphShortestPathEndpoint& e) {
    byte(static_cast<uint8_t>(static_cast<uint8_t>(e.kind()) + 1));
    switch (e.kind()) {
      case GraphShortestPathEndpoint::Kind::Alias: string(std::get<std::string>(e.v)); break;
      case GraphShortestPathEndpoint::Kind::NodeId: u64(std::get<uint64_t>(e.v)); break;
      case GraphShortestPathEndpoint::Kind::NodeKey:
        string(std::get<GraphShortestPathEndpoint::NodeKey>(e.v).label);
        string(std::get<GraphShortestPathEndpoint::NodeKey>(e.v).key);
        break;
      case GraphShortestPathEndpoint::Kind::Expr: expr(std::get<GraphExpr>(e.v)); break;
    }
  }

  // Feeds every queued step, expanding sub-trees as they come up.
  void run() {
    push_seq();
    while (!stack_.empty()) {
      const Step s = stack_.back();
      stack_.pop_back();
      switch (s.kind) {
        case Kind::Byte: h_.byte(static_cast<uint8_t>(s.n)); continue;
        case Kind::U64: h_.u64(s.n); continue;
        case Kind::U32: feed_u32(static_cast<uint32_t>(s.n)); continue;
        case Kind::Str: h_.byte_string({static_cast<const uint8_t*>(s.p), s.n}); continue;
        case Kind::Expr: visit_expr(*static_cast<const GraphExpr*>(s.p)); break;
        case Kind::Prop: visit_value(*static_cast<const PropValue*>(s.p)); break;
        case Kind::Filter: visit_filter(*static_cast<const FilterExpr*>(s.p), static_cast<FilterSide>(s.n)); break;
        case Kind::Piece: visit_piece(*static_cast<const GraphPatternPiece*>(s.p)); break;
        case Kind::Stages: {
          const std::span<const GraphPipelineStage> ss(static_cast<const GraphPipelineStage*>(s.p), s.n);
          u64(ss.size());
          for (const GraphPipelineStage& st : ss) seq_.push_back({Kind::Stage, 0, &st});
          break;
        }
        case Kind::Stage: visit_stage(*static_cast<const GraphPipelineStage*>(s.p)); break;
        case Kind::Names: {
          const auto names =
              stage_output_column_names({static_cast<const GraphPipelineStage*>(s.p), static_cast<size_t>(s.n)});
          h_.length(names.size());
          for (const std::string& n : names) h_.string(n);
          continue;
        }
      }
      push_seq();
    }
  }

 private:
  void u64_bytes4(uint32_t v) { seq_.push_back({Kind::U32, v, nullptr}); }
  void feed_u32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) h_.byte(static_cast<uint8_t>(v >> s));
  }

  // The steps a visit queued, in stream order, go on the stack so that the
  // first of them is on top.
  void push_seq() {
    stack_.insert(stack_.end(), seq_.rbegin(), seq_.rend());
    seq_.clear();
  }

  void node_pattern(const GraphNodePattern& n) {
    string(n.alias);
    boolean(n.label_filter.has_value());
    if (n.label_filter) {
      byte(n.label_filter->mode == NodeLabelFilterMode::Any ? 0 : 1);
      string_list(n.label_filter->labels);
    }
    u64(n.ids.size());
    for (NodeId id : n.ids) u64(id);
    u64(n.keys.size());
    for (const NodeKeyQuery& k : n.keys) {
      string(k.label);
      string(k.key);
    }
    opt_filter(n.filter, FilterSide::Node);
  }

  void property_selection(const PropertySelection& p) {
    byte(static_cast<uint8_t>(p.kind));
    if (p.kind == PropertySelection::Kind::Keys) string_list(p.keys);
  }
  void node_selection(const GraphSelectedNodeProjection& n) {
    byte(0x00);
    boolean(n.id);
    boolean(n.labels);
    boolean(n.key);
    property_selection(n.props);
    boolean(n.weight);
    boolean(n.created_at);
    boolean(n.updated_at);
    byte(static_cast<uint8_t>(n.vectors));
  }
  void edge_selection(const GraphSelectedEdgeProjection& e) {
    byte(0x01);
    for (bool b : {e.id, e.from, e.to, e.label}) boolean(b);
    property_selection(e.props);
    for (bool b : {e.weight, e.created_at, e.updated_at, e.valid_from, e.valid_to}) boolean(b);
  }
  void item_projection(const GraphItemProjection& p) {
    byte(static_cast<uint8_t>(p.kind()));
    if (const auto* d = std::get_if<GraphElementDetail>(&p.v)) byte(static_cast<uint8_t>(*d));
    if (const auto* s = std::get_if<GraphSelectedProjection>(&p.v)) selected(*s);
  }

  // A Call stage without its tag, and the payload of EXISTS.
  void subquery(const GraphSubqueryStage& s) {
    string_list(s.import_aliases);
    if (s.query) {
      stages(s.query->stages);
      stage_names(s.query->stages);
      if (h_.recording()) query_rest(*s.query, true);
    } else {
      u64(0);
      u64(0);
    }
  }

  void visit_expr(const GraphExpr& e) {
    byte(kExprTags[static_cast<size_t>(e.tag())]);
    std::visit([&](const auto& n) { expr_fields(n); }, e.node);
  }

  // The payload of each expression form, after its tag.
  using X = GraphExpr;
  void expr_fields(const X::Null&) {}
  void expr_fields(const X::Bool& n) { boolean(n.value); }
  void expr_fields(const X::Int& n) { i64(n.value); }
  void expr_fields(const X::UInt& n) { u64(n.value); }
  void expr_fields(const X::Float& n) { u64(std::bit_cast<uint64_t>(n.value)); }
  void expr_fields(const X::String& n) { string(n.value); }
  void expr_fields(const X::Bytes& n) { byte_string(n.value); }
  void expr_fields(const X::List& n) { exprs(n.items); }
  void expr_fields(const X::Map& n) {
    u64(n.entries.size());
    for (const auto& [k, v] : n.entries) {
      string(k);
      expr(v);
    }
  }
  void expr_fields(const X::Param& n) { string(n.name); }
  void expr_fields(const X::Binding& n) { string(n.alias); }
  void expr_fields(const X::Property& n) {
    string(n.alias);
    string(n.key);
  }
  template <typename Field>
    requires(std::is_same_v<Field, X::NodeField> || std::is_same_v<Field, X::EdgeField> ||
             std::is_same_v<Field, X::PathField>)
  void expr_fields(const Field& n) {
    string(n.alias);
    byte(static_cast<uint8_t>(n.field));
  }
  void expr_fields(const X::Function& n) {
    byte(static_cast<uint8_t>(n.id));
    exprs(n.args);
  }
  void expr_fields(const X::AggregateCall& n) {
    byte(static_cast<uint8_t>(n.function));
    boolean(n.distinct);
    opt_expr(n.arg);
  }
  void expr_fields(const X::ExistsSubquery& n) { subquery(n.subquery); }
  void expr_fields(const X::Unary& n) {
    byte(static_cast<uint8_t>(n.op));
    box(n.expr);
  }
  void expr_fields(const X::Binary& n) {
    byte(static_cast<uint8_t>(n.op));
    box(n.left);
    box(n.right);
  }
  void expr_fields(const X::Case& n) {
    opt_expr(n.operand);
    u64(n.branches.size());
    for (const GraphCaseBranch& b : n.branches) {
      expr(b.when);
      expr(b.then);
    }
    opt_expr(n.else_expr);
  }
  void expr_fields(const X::IsNull& n) { box(n.expr); }
  void expr_fields(const X::IsNotNull& n) { box(n.expr); }
  void expr_fields(const X::MapEntry& n) {
    box(n.expr);
    string(n.key);
  }
  // A required operand; a request always sets it.
  void box(const GraphBox<GraphExpr>& e) {
    if (e) expr(*e);
  }

  // Parameter and property values alike: the tag (Null 0 ... Map 8), then
  // the payload.
  void visit_value(const PropValue& v) {
    static_assert(std::variant_size_v<PropValue::Storage> == 9);
    byte(static_cast<uint8_t>(v.v.index()));
    switch (v.tag()) {
      case PropTag::Bool: boolean(v.as_bool()); break;
      case PropTag::Int: i64(v.as_int()); break;
      case PropTag::UInt: u64(v.as_uint()); break;
      case PropTag::Float: u64(std::bit_cast<uint64_t>(v.as_float())); break;
      case PropTag::String: string(v.as_string()); break;
      case PropTag::Bytes: byte_string(v.as_bytes()); break;
      case PropTag::Array:
        u64(v.as_array().size());
        for (const PropValue& c : v.as_array()) prop(c);
        break;
      case PropTag::Map:
        u64(v.as_map().size());
        for (const auto& [k, c] : v.as_map()) {
          string(k);
          prop(c);
        }
        break;
      case PropTag::Null: break;
    }
  }

  void bound(const std::optional<ValueBound>& b) {
    if (!b) {
      byte(0);
      return;
    }
    byte(b->exclusive ? 2 : 1);
    prop(b->value);
  }

  void visit_filter(const FilterExpr& f, FilterSide side) {
    const bool node = side == FilterSide::Node;
    const uint8_t tag = filter_tag(f.kind, node);
    byte(tag);
    if (tag == 0xFF) {
      byte(static_cast<uint8_t>(f.kind));
      return;
    }
    switch (f.kind) {
      case FilterKind::PropertyEquals:
        string(f.key);
        prop(f.value);
        break;
      case FilterKind::PropertyIn:
        string(f.key);
        u64(f.values.size());
        for (const PropValue& v : f.values) prop(v);
        break;
      case FilterKind::PropertyRange:
        string(f.key);
        bound(f.lower);
        bound(f.upper);
        break;
      case FilterKind::PropertyExists:
      case FilterKind::PropertyMissing:
      case FilterKind::KeyEquals: string(f.key); break;
      case FilterKind::KeyIn: string_list(f.keys); break;
      case FilterKind::UpdatedAtRange:
      case FilterKind::ValidFromRange:
      case FilterKind::ValidToRange:
        opt_i64(f.ms_lower);
        opt_i64(f.ms_upper);
        break;
      case FilterKind::ValidAt: i64(f.epoch_ms); break;
      case FilterKind::IdRange:
        opt_u64(f.id_lower);
        opt_u64(f.id_upper);
        boolean(f.lower_inclusive);
        boolean(f.upper_inclusive);
        break;
      case FilterKind::WeightRange:
        opt_f32(f.weight_lower);
        opt_f32(f.weight_upper);
        if (node) {
          boolean(f.lower_inclusive);
          boolean(f.upper_inclusive);
        }
        break;
      case FilterKind::CreatedAtRange:
        opt_i64(f.ms_lower);
        opt_i64(f.ms_upper);
        boolean(f.lower_inclusive);
        boolean(f.upper_inclusive);
        break;
      case FilterKind::And:
      case FilterKind::Or:
        u64(f.children.size());
        for (const FilterExpr& c : f.children) filter(c, side);
        break;
      case FilterKind::Not:
        if (!f.children.empty()) filter(f.children.front(), side);
        break;
      default: break;
    }
  }

  void edge_common(const std::string& from, const std::string& to, EdgeDirection d,
                   const std::vector<std::string>& labels, const std::optional<EdgeFilter>& f) {
    string(from);
    string(to);
    byte(direction_byte(d));
    string_list(labels);
    opt_filter(f, FilterSide::Edge);
  }

  void visit_piece(const GraphPatternPiece& p) {
    if (const auto* e = p.edge()) {
      byte(0x00);
      opt_string(e->alias);
      edge_common(e->from_alias, e->to_alias, e->direction, e->label_filter, e->filter);
    } else if (const auto* g = p.optional()) {
      byte(0x01);
      pieces(g->pieces);
      opt_expr(g->where_);
    } else {
      const auto& v = *p.variable_length();
      byte(0x02);
      opt_string(v.path_alias);
      opt_string(v.edge_alias);
      edge_common(v.from_alias, v.to_alias, v.direction, v.label_filter, v.filter);
      byte(v.min_hops);
      byte(v.max_hops);
    }
  }

  void visit_stage(const GraphPipelineStage& s) {
    if (const auto* m = std::get_if<GraphPipelineMatchStage>(&s.v)) {
      // A product of parts takes tags of its own, so that every other
      // stage keeps the bytes it always had.
      if (m->product_of_parts) {
        byte(m->distinct_edges ? 0x08 : 0x07);
      } else {
        byte(m->distinct_edges ? 0x06 : 0x01);
      }
      boolean(m->optional);
      node_patterns(m->nodes);
      pieces(m->pieces);
      opt_expr(m->where_);
      opt_expr(m->optional_candidate_where);
    } else if (const auto* p = std::get_if<GraphProjectStage>(&s.v)) {
      byte(0x02);
      byte(static_cast<uint8_t>(static_cast<uint8_t>(p->kind) + 1));
      boolean(p->distinct);
      if (p->items.is_star()) {
        byte(1);
      } else {
        byte(2);
        project_items(p->items.items);
      }
      opt_expr(p->where_);
      order_items(p->order_by);
      opt_expr(p->skip);
      opt_expr(p->limit);
    } else if (const auto* u = std::get_if<GraphUnionStage>(&s.v)) {
      byte(0x03);
      boolean(u->all);
      u64(u->branches.size());
      for (const GraphPipelineQuery& b : u->branches) {
        stages(b.stages);
        stage_names(b.stages);
        if (h_.recording()) query_rest(b, true);
      }
    } else if (const auto* sp = std::get_if<GraphShortestPathStage>(&s.v)) {
      byte(0x04);
      boolean(sp->optional);
      string(sp->output_path_alias);
      byte(static_cast<uint8_t>(static_cast<uint8_t>(sp->mode) + 1));
      endpoint(sp->from);
      endpoint(sp->to);
      byte(static_cast<uint8_t>(direction_byte(sp->direction) + 1));
      string_list(sp->edge_label_filter);
      u64(sp->min_hops);
      u64(sp->max_hops);
      opt_string(sp->weight_field);
      boolean(sp->max_cost.has_value());
      if (sp->max_cost) u64(std::bit_cast<uint64_t>(*sp->max_cost));
      opt_u64(sp->max_paths);
    } else {
      byte(0x05);
      subquery(std::get<GraphSubqueryStage>(s.v));
    }
  }

  GraphFingerprintHasher& h_;
  std::vector<Step> stack_;
  std::vector<Step> seq_;
};

// Steps a thread's walks keep room for from one walk to the next: a request
// feeds several short walks (its expressions, pieces, filters), which would
// otherwise each grow their lists from empty. A larger list is freed.
constexpr size_t kKeptFeedSteps = 1024;

FeedWalk::Lists& kept_feed_lists() {
  thread_local ThreadScratch<FeedWalk::Lists> kept;
  return kept.get();
}

template <typename Fill>
void feed(GraphFingerprintHasher& h, Fill&& fill) {
  // Taken out for the walk, so that a walk begun inside it would start from
  // empty lists of its own.
  FeedWalk::Lists& kept = kept_feed_lists();
  FeedWalk w(h, std::move(kept));
  fill(w);
  w.run();
  FeedWalk::Lists lists = std::move(w).release();
  if (lists.stack.capacity() <= kKeptFeedSteps && lists.seq.capacity() <= kKeptFeedSteps) kept = std::move(lists);
}

std::string column_name(const GraphProjectItem& item) {
  if (item.alias) return *item.alias;
  const GraphExpr& e = item.expr;
  if (const auto* b = e.as<GraphExpr::Binding>()) return b->alias;
  if (const auto* p = e.as<GraphExpr::Property>()) return fmt::format("{}.{}", p->alias, p->key);
  if (const auto* n = e.as<GraphExpr::NodeField>()) {
    return fmt::format("{}.{}", n->alias, graph_node_field_name(n->field));
  }
  if (const auto* d = e.as<GraphExpr::EdgeField>()) {
    return fmt::format("{}.{}", d->alias, graph_edge_field_name(d->field));
  }
  if (const auto* p = e.as<GraphExpr::PathField>()) {
    return fmt::format("{}.{}", p->alias, kPathFieldNames[static_cast<size_t>(p->field)]);
  }
  return "<expr>";
}

}  // namespace

GraphFingerprint graph_fingerprint_seed(GraphFingerprintSeed seed) { return kSeeds[static_cast<size_t>(seed)]; }

void GraphFingerprintHasher::f64(double v) { u64(std::bit_cast<uint64_t>(v)); }

void GraphFingerprintHasher::f32(float v) {
  const uint32_t bits = std::bit_cast<uint32_t>(v);
  for (int s = 24; s >= 0; s -= 8) byte(static_cast<uint8_t>(bits >> s));
}

void GraphFingerprintHasher::string(std::string_view s) {
  length(s.size());
  raw({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

void GraphFingerprintHasher::byte_string(std::span<const uint8_t> b) {
  length(b.size());
  raw(b);
}

void hash_graph_expr(GraphFingerprintHasher& h, const GraphExpr& e) {
  feed(h, [&](FeedWalk& w) { w.expr(e); });
}
void hash_param_value(GraphFingerprintHasher& h, const PropValue& v) {
  feed(h, [&](FeedWalk& w) { w.prop(v); });
}
void hash_string_list(GraphFingerprintHasher& h, std::span<const std::string> list) {
  h.length(list.size());
  for (const std::string& s : list) h.string(s);
}
void hash_order_items(GraphFingerprintHasher& h, std::span<const GraphOrderItem> items) {
  feed(h, [&](FeedWalk& w) { w.order_items(items); });
}
void hash_project_items(GraphFingerprintHasher& h, std::span<const GraphProjectItem> items) {
  feed(h, [&](FeedWalk& w) { w.project_items(items); });
}
void hash_selected_projection(GraphFingerprintHasher& h, const GraphSelectedProjection& p) {
  feed(h, [&](FeedWalk& w) { w.selected(p); });
}
void hash_node_patterns(GraphFingerprintHasher& h, std::span<const GraphNodePattern> nodes) {
  feed(h, [&](FeedWalk& w) { w.node_patterns(nodes); });
}
void hash_pattern_pieces(GraphFingerprintHasher& h, std::span<const GraphPatternPiece> pieces) {
  feed(h, [&](FeedWalk& w) { w.pieces(pieces); });
}
void hash_node_filter(GraphFingerprintHasher& h, const NodeFilter& f) {
  feed(h, [&](FeedWalk& w) { w.filter(f, FilterSide::Node); });
}
void hash_edge_filter(GraphFingerprintHasher& h, const EdgeFilter& f) {
  feed(h, [&](FeedWalk& w) { w.filter(f, FilterSide::Edge); });
}
void hash_shortest_path_endpoint(GraphFingerprintHasher& h, const GraphShortestPathEndpoint& e) {
  feed(h, [&](FeedWalk& w) { w.endpoint(e); });
}
void hash_pipeline_stages(GraphFingerprintHasher& h, std::span<const GraphPipelineStage> stages) {
  feed(h, [&](FeedWalk& w) { w.stages(stages); });
}
void record_pipeline_request_rest(GraphFingerprintHasher& h, const GraphPipelineQuery& query, bool with_page) {
  feed(h, [&](FeedWalk& w) { w.query_rest(query, with_page); });
}

std::vector<std::string> stage_output_column_names(std::span<const GraphPipelineStage> stages) {
  for (auto it = stages.rbegin(); it != stages.rend(); ++it) {
    const auto* p = std::get_if<GraphProjectStage>(&it->v);
    if (p == nullptr || p->kind != GraphProjectKind::Return) continue;
    if (p->items.is_star()) return {"*"};
    std::vector<std::string> names;
    for (const GraphProjectItem& item : p->items.items) names.push_back(column_name(item));
    return names;
  }
  return {};
}

void hash_fixed_path_scopes(GraphFingerprintHasher& h, std::span<const GraphFixedPathScope> scopes) {
  h.length(scopes.size());
  for (const GraphFixedPathScope& p : scopes) {
    h.length(p.scope.size());
    for (uint64_t i : p.scope) h.u64(i);
    h.string(p.alias);
    hash_string_list(h, p.node_aliases);
    h.length(p.edge_pieces.size());
    for (uint64_t i : p.edge_pieces) h.u64(i);
    h.u64(p.after_piece_index);
  }
}

void hash_edge_distinct_groups(GraphFingerprintHasher& h, std::span<const GraphEdgeDistinctGroup> groups) {
  h.length(groups.size());
  for (const GraphEdgeDistinctGroup& g : groups) {
    h.length(g.scope.size());
    for (uint64_t i : g.scope) h.u64(i);
    h.length(g.pieces.size());
    for (uint64_t i : g.pieces) h.u64(i);
  }
}

Result<GraphRowFingerprints> fingerprint_graph_row_query(const GraphRowQuery& q, const GraphRowFingerprintContext& c,
                                                          int64_t effective_at_epoch, uint64_t effective_skip) {
  VS_TRY(check_graph_row_query_depth(q));
  GraphRowFingerprints out;

  GraphFingerprintHasher query(GraphFingerprintSeed::RowQuery);
  query.i64(effective_at_epoch);
  query.u64(effective_skip);
  query.boolean(c.logical_row_limit.has_value());
  if (c.logical_row_limit) query.u64(*c.logical_row_limit);
  hash_node_patterns(query, q.nodes);
  hash_pattern_pieces(query, q.pieces);
  hash_fixed_path_scopes(query, c.fixed_paths);
  query.length(c.seeded_node_ids ? c.seeded_node_ids->size() : 0);
  if (c.seeded_node_ids) {
    for (const auto& [alias, ids] : *c.seeded_node_ids) {
      query.string(alias);
      query.length(ids.size());
      for (NodeId id : ids) query.u64(id);
    }
  }
  query.boolean(q.where_.has_value());
  if (q.where_) hash_graph_expr(query, *q.where_);
  // Last and only when present: a request without groups keeps the
  // fingerprint it had before requests could carry them.
  if (!c.edge_distinct_groups.empty()) hash_edge_distinct_groups(query, c.edge_distinct_groups);
  out.query = query.value();

  GraphFingerprintHasher order(GraphFingerprintSeed::RowOrder);
  hash_order_items(order, q.order_by);
  out.order = order.value();

  GraphFingerprintHasher output(GraphFingerprintSeed::RowOutput);
  if (q.return_items.is_star()) {
    output.byte(0);
  } else {
    output.byte(1);
    hash_project_items(output, q.return_items.items);
  }
  hash_string_list(output, c.output_columns);
  output.byte(static_cast<uint8_t>(q.output.mode));
  output.boolean(q.output.include_vectors);
  out.output = output.value();

  // Only the request's own parameters count: with none, no walk of its
  // expressions can add one.
  GraphParamNames names;
  if (!q.params.empty()) collect_graph_row_params(q, names);
  std::vector<std::pair<const std::string*, const PropValue*>> used;
  for (const std::string& n : names) {
    if (auto it = q.params.find(n); it != q.params.end()) used.emplace_back(&it->first, &it->second);
  }
  GraphFingerprintHasher params(GraphFingerprintSeed::RowParams);
  params.length(used.size());
  for (const auto& [name, value] : used) {
    params.string(*name);
    hash_param_value(params, *value);
  }
  out.params = params.value();
  return out;
}

Result<GraphRowFingerprints> fingerprint_graph_pipeline(
    const GraphPipelineQuery& q, std::span<const std::string> output_columns,
    std::span<const std::pair<std::string, PropValue>> referenced_params, uint64_t terminal_order_items) {
  VS_TRY(check_graph_pipeline_depth(q));
  GraphRowFingerprints out;
  GraphFingerprintHasher query(GraphFingerprintSeed::PipelineQuery);
  hash_pipeline_stages(query, q.stages);
  out.query = query.value();

  GraphFingerprintHasher order(GraphFingerprintSeed::PipelineOrder);
  order.u64(terminal_order_items);
  if (!q.stages.empty()) {
    if (const auto* last = std::get_if<GraphProjectStage>(&q.stages.back().v)) hash_order_items(order, last->order_by);
  }
  out.order = order.value();

  GraphFingerprintHasher output(GraphFingerprintSeed::PipelineOutput);
  hash_string_list(output, output_columns);
  output.byte(static_cast<uint8_t>(q.output.mode));
  output.boolean(q.output.include_vectors);
  out.output = output.value();

  GraphFingerprintHasher params(GraphFingerprintSeed::PipelineParams);
  params.length(referenced_params.size());
  for (const auto& [name, value] : referenced_params) {
    params.string(name);
    hash_param_value(params, value);
  }
  out.params = params.value();
  return out;
}

GraphFingerprint fingerprint_pipeline_page(GraphFingerprint compiled_query, int64_t effective_at_epoch,
                                           uint64_t original_skip) {
  GraphFingerprintHasher h(GraphFingerprintSeed::PipelinePage);
  h.i64(effective_at_epoch);
  h.u64(original_skip);
  h.u64(static_cast<uint64_t>(compiled_query >> 64));
  h.u64(static_cast<uint64_t>(compiled_query));
  return h.value();
}

std::string graph_fingerprint_hex(GraphFingerprint f) {
  return fmt::format("{:016x}{:016x}", static_cast<uint64_t>(f >> 64), static_cast<uint64_t>(f));
}

}  // namespace velstrand::query
