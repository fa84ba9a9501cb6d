// The schema checks of one planned write, over the state the write leaves
// behind.
#include "engine/schema/schema_write_checks.h"

#include <algorithm>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "engine/access/source_list_adjacency.h"
#include "engine/access/source_list_batch.h"
#include "engine/schema/schema_catalog.h"
#include "engine/schema/schema_record_check.h"
#include "engine/view/read_view.h"
#include "engine/write/write_plan.h"

namespace velstrand {

namespace {

// Caps one metadata read at this many ids, and one round of stored-edge checks at this many edges,
// so memory for each read stays bounded however large the write is. For 10000 ids the reads take
// 4096, 4096 and 1808.
constexpr size_t kEndpointReadChunk = 4096;

// An edge schema that no edge write can break.
bool rule_free(const CompiledEdgeSchema& s) {
  return s.properties.empty() && !s.reject_undeclared && !s.from && !s.to && s.allow_self_loops &&
         !s.weight && !s.validity;
}

// One label with a schema is enough; a node whose labels all lack one has no node rule to break.
bool node_has_schema(const SchemaCatalog& cat, const NodeRecord& n) {
  for (LabelId id : n.labels) {
    if (cat.has_node_schema(id)) return true;
  }
  return false;
}

// An edge has a single label, so at most one schema applies. True also guarantees that the schema
// pointer is non-null, which the edge checks in check_ops_against_schemas rely on.
bool edge_needs_check(const SchemaCatalog& cat, const EdgeRecord& e) {
  const CompiledEdgeSchema* s = cat.edge_schema(e.label_id);
  return s != nullptr && !rule_free(*s);
}

// The net effect of a batch's writes on the nodes or on the edges: the
// final version of each written id that needs checking, the ids the batch
// leaves deleted, and the checked writes' ids in batch order.
template <typename Id, typename Record>
struct NetEffect {
  // The pointers refer to records inside the caller's op span, so that span must outlive this
  // object.
  absl::flat_hash_map<Id, const Record*> final;
  absl::flat_hash_set<Id> deleted;
  std::vector<Id> order;

  // A later write of an id replaces the earlier one. When the later version needs no check, the
  // earlier entry is erased too, because the version it held is not what the batch leaves behind.
  // `order` keeps the id in that case, and first_failure passes over it.
  void write(const Record& r, bool checked) {
    deleted.erase(r.id);
    if (checked) {
      final.insert_or_assign(r.id, &r);
      order.push_back(r.id);
    } else {
      final.erase(r.id);
    }
  }
  // An id is never in both `deleted` and `final`: write clears the first and remove clears the
  // second.
  void remove(Id id) {
    deleted.insert(id);
    final.erase(id);
  }
  // `check` on each final version once, in the order of its id's first
  // checked write; the first failure it returns.
  template <typename Check>
  std::optional<EngineError> first_failure(Check&& check) const {
    // `order` repeats an id for each checked write. Writes of 7, 9, 7 give the order 7, 9, 7, and
    // the check runs on the second version of 7, then on 9, and skips the last entry.
    absl::flat_hash_set<Id> seen;
    for (Id id : order) {
      if (!seen.insert(id).second) continue;
      auto it = final.find(id);
      // The id was deleted or rewritten in a form that needs no check after its checked write.
      if (it == final.end()) continue;
      if (std::optional<EngineError> failed = check(*it->second)) return failed;
    }
    return std::nullopt;
  }
};

struct WriteCheckState {
  NetEffect<NodeId, NodeRecord> nodes;
  NetEffect<EdgeId, EdgeRecord> edges;
  // Holds each edge the batch writes and does not delete later, including those that need no check
  // and so are missing from `edges.final`. check_stored_edges uses it to pass over stored versions
  // that this write replaces.
  absl::flat_hash_set<EdgeId> upserted_edges;
};

// Replays the ops in batch order, so the last op on an id decides its outcome. Other op kinds have
// no effect here.
WriteCheckState net_effect(const SchemaCatalog& cat, std::span<const WalOp> ops) {
  WriteCheckState st;
  const bool endpoints = cat.has_endpoint_rules;
  for (const WalOp& op : ops) {
    if (const auto* n = std::get_if<NodeRecord>(&op)) {
      // With endpoint rules in the catalog, each node write is kept, even one whose labels have no
      // schema, because its labels can make or break the rules of edges attached to it.
      // resolve_endpoints and affected_nodes depend on finding it in `final`.
      st.nodes.write(*n, endpoints || node_has_schema(cat, *n));
    } else if (const auto* e = std::get_if<EdgeRecord>(&op)) {
      st.upserted_edges.insert(e->id);
      st.edges.write(*e, edge_needs_check(cat, *e));
    } else if (const auto* d = std::get_if<WalDeleteNode>(&op)) {
      st.nodes.remove(d->id);
    } else if (const auto* de = std::get_if<WalDeleteEdge>(&op)) {
      st.upserted_edges.erase(de->id);
      st.edges.remove(de->id);
    }
  }
  return st;
}

// A cheap pass that lets most of the work be skipped. Deleting an edge cannot break a rule, so it
// does not count; deleting a node counts once endpoint rules exist, since stored edges may still
// point at it.
bool needs_checks(const SchemaCatalog& cat, std::span<const WalOp> ops) {
  for (const WalOp& op : ops) {
    if (const auto* n = std::get_if<NodeRecord>(&op)) {
      if (node_has_schema(cat, *n) || cat.has_endpoint_rules) return true;
    } else if (const auto* e = std::get_if<EdgeRecord>(&op)) {
      if (edge_needs_check(cat, *e)) return true;
    } else if (std::holds_alternative<WalDeleteNode>(op)) {
      if (cat.has_endpoint_rules) return true;
    }
  }
  return false;
}

EngineError violation_error(const SchemaViolationEntry& v) {
  return EngineError::invalid_operation(v.message);
}

// The label set each endpoint id has after the write; absent entries are
// nodes that are deleted or were never stored.
using EndpointCache = absl::flat_hash_map<NodeId, std::optional<NodeLabelSet>>;

// Afterwards the cache has an entry for each id passed in, which first_endpoint_violation needs
// because it reads with at(). The batch's own version comes first, then its deletions, and only
// the remaining ids are read from the sources.
Result<void> resolve_endpoints(EndpointCache& cache, const SourceList& sources,
                               const WriteCheckState& st, std::vector<NodeId> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<NodeId> reads;
  for (NodeId id : ids) {
    // An earlier answer still holds, because the batch's net effect and the captured sources do
    // not change during one check.
    if (cache.contains(id)) continue;
    if (auto it = st.nodes.final.find(id); it != st.nodes.final.end()) {
      cache.emplace(id, it->second->labels);
    } else if (st.nodes.deleted.contains(id)) {
      cache.emplace(id, std::nullopt);
    } else {
      reads.push_back(id);
    }
  }
  for (size_t at = 0; at < reads.size(); at += kEndpointReadChunk) {
    std::span<const NodeId> chunk(reads.data() + at, std::min(kEndpointReadChunk, reads.size() - at));
    std::vector<NodeMetadataEntry> meta = VS_TRY(get_node_metadata_batch(sources, chunk));
    for (size_t i = 0; i < chunk.size(); ++i) {
      // The reply is matched to the request by index. Any state other than Live is cached as no
      // labels at all, which is distinct from a live node with an empty label set.
      if (meta[i].state == NodeMetadataState::Live) {
        cache.emplace(chunk[i], meta[i].labels);
      } else {
        cache.emplace(chunk[i], std::nullopt);
      }
    }
  }
  return {};
}

// The first of `edges` whose endpoints, with the labels the write leaves
// them (all in `cache`), break the edge's endpoint rules.
std::optional<EngineError> first_endpoint_violation(const EndpointCache& cache, const SchemaCatalog& cat,
                                                    std::span<const EdgeRecord* const> edges) {
  for (const EdgeRecord* e : edges) {
    const std::optional<NodeLabelSet>& from = cache.at(e->from_id);
    const std::optional<NodeLabelSet>& to = cache.at(e->to_id);
    if (auto v = check_edge_endpoint_labels(cat, *e, from ? &*from : nullptr, to ? &*to : nullptr)) {
      return violation_error(*v);
    }
  }
  return std::nullopt;
}

// Binary search needs `labels` in ascending order; an unsorted span could miss a label that is
// present.
bool has(std::span<const LabelId> labels, LabelId id) {
  return std::binary_search(labels.begin(), labels.end(), id);
}

// The nodes whose stored edges must be checked again: those whose
// membership in a label named by an endpoint rule changes, and the deleted.
Result<std::vector<NodeId>> affected_nodes(const SchemaCatalog& cat, const SourceList& sources,
                                           const WriteCheckState& st) {
  // Compares each written node's final labels with its stored ones, so that edges are scanned only
  // around nodes whose change can matter to an endpoint rule.
  std::vector<NodeId> out;
  if (!cat.endpoint_node_labels.empty() && !st.nodes.final.empty()) {
    std::vector<NodeId> ids;
    ids.reserve(st.nodes.final.size());
    for (const auto& [id, record] : st.nodes.final) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    for (size_t at = 0; at < ids.size(); at += kEndpointReadChunk) {
      std::span<const NodeId> chunk(ids.data() + at, std::min(kEndpointReadChunk, ids.size() - at));
      std::vector<NodeMetadataEntry> meta = VS_TRY(get_node_metadata_batch(sources, chunk));
      for (size_t i = 0; i < chunk.size(); ++i) {
        std::span<const LabelId> final_labels = st.nodes.final.at(chunk[i])->labels.span();
        const bool stored = meta[i].state == NodeMetadataState::Live;
        std::span<const LabelId> stored_labels = meta[i].labels.span();
        bool changed = false;
        for (LabelId l : cat.endpoint_node_labels) {
          bool now = has(final_labels, l);
          // A stored node counts when membership differs; a node not live in the sources counts
          // only if it now has the label. If a rule names label 5, going from {3,5} to {3} is a
          // change, while going from {3} to {3,8} is not.
          if (stored ? now != has(stored_labels, l) : now) {
            changed = true;
            break;
          }
        }
        if (changed) out.push_back(chunk[i]);
      }
    }
  }
  // Deleted nodes are added without reading whether they were stored, and even when no rule names
  // a label.
  out.insert(out.end(), st.nodes.deleted.begin(), st.nodes.deleted.end());
  // Hash containers have no fixed order, so sorting gives the edge scan the same node order for
  // the same write.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Stored edges among `ids` checked against their endpoints as the write
// leaves them; the write's own edges were checked already.
Result<std::optional<EngineError>> check_stored_edges(EndpointCache& cache, const SourceList& sources,
                                                      const WriteCheckState& st,
                                                      const SchemaCatalog& cat,
                                                      std::vector<EdgeId> ids) {
  // The stored version of an edge that the batch deletes or rewrites does not survive the write,
  // so judging it could refuse a valid write.
  std::erase_if(ids, [&](EdgeId e) { return st.edges.deleted.contains(e) || st.upserted_edges.contains(e); });
  if (ids.empty()) return std::nullopt;
  std::vector<std::optional<EdgeRecord>> edges = VS_TRY(get_edges_batch(sources, ids));
  std::vector<const EdgeRecord*> selected;
  std::vector<NodeId> endpoints;
  for (const auto& e : edges) {
    if (!e) continue;
    const CompiledEdgeSchema* s = cat.edge_schema(e->label_id);
    // A change to a node can only affect the from and to rules; the edge's other rules depend on
    // the edge itself, which is unchanged.
    if (s == nullptr || (!s->from && !s->to)) continue;
    selected.push_back(&*e);
    endpoints.push_back(e->from_id);
    endpoints.push_back(e->to_id);
  }
  if (selected.empty()) return std::nullopt;
  // The cache is shared between rounds, so a node with many edges has its labels read once.
  VS_TRY(resolve_endpoints(cache, sources, st, std::move(endpoints)));
  if (auto v = first_endpoint_violation(cache, cat, selected)) return v;
  return std::nullopt;
}

}  // namespace

// The stages run from cheap to costly: gate, node rules, edge rules, endpoints of written edges,
// then a scan of stored edges. The first violation ends the call, and the sources are not captured
// until a stage has to read them.
Result<std::optional<EngineError>> check_ops_against_schemas(const PlanningRuntime& rt,
                                                             std::span<const WalOp> ops) {
  const SchemaCatalog* cat = rt.schema.catalog();
  if (cat == nullptr || cat->empty || !needs_checks(*cat, ops)) return std::nullopt;
  WriteCheckState st = net_effect(*cat, ops);

  if (auto failed = st.nodes.first_failure([&](const NodeRecord& n) -> std::optional<EngineError> {
        if (auto v = validate_node_against_schema(*cat, n, rt.dense_vector)) return violation_error(*v);
        return std::nullopt;
      })) {
    return failed;
  }

  std::vector<const EdgeRecord*> endpoint_checks;
  std::vector<NodeId> endpoint_ids;
  if (auto failed = st.edges.first_failure([&](const EdgeRecord& e) -> std::optional<EngineError> {
        if (auto v = validate_edge_against_schema(*cat, e)) return violation_error(*v);
        const CompiledEdgeSchema* s = cat->edge_schema(e.label_id);
        // The schema is non-null here, because net_effect keeps only edges for which
        // edge_needs_check found one.
        if (s->from || s->to) {
          // Endpoints are only collected here and resolved together later, so the label reads are
          // batched and happen after all written edges have passed their own rules.
          endpoint_checks.push_back(&e);
          endpoint_ids.push_back(e.from_id);
          endpoint_ids.push_back(e.to_id);
        }
        return std::nullopt;
      })) {
    return failed;
  }
  // Captured at most once, so both endpoint stages see the same state and can share the cache.
  std::shared_ptr<const SourceList> sources;
  EndpointCache cache;
  if (!endpoint_checks.empty()) {
    sources = capture_commit_view(rt.published, rt.memtables, rt.labels, rt.ids);
    VS_TRY(resolve_endpoints(cache, *sources, st, std::move(endpoint_ids)));
    if (auto v = first_endpoint_violation(cache, *cat, endpoint_checks)) return v;
  }

  if (!cat->has_endpoint_rules || cat->endpoint_rule_edge_labels.empty()) return std::nullopt;
  // A write that touches only edges ends here, since no stored edge can have lost a valid
  // endpoint.
  if (st.nodes.final.empty() && st.nodes.deleted.empty()) return std::nullopt;
  if (!sources) sources = capture_commit_view(rt.published, rt.memtables, rt.labels, rt.ids);
  std::vector<NodeId> affected = VS_TRY(affected_nodes(*cat, *sources, st));
  if (affected.empty()) return std::nullopt;
  // Both directions are scanned because a changed node can be the from or the to end, and only
  // labels with an endpoint rule are streamed.
  AdjacencyLabelFilter labels = std::span<const LabelId>(cat->endpoint_rule_edge_labels);
  MergedAdjacencyStream stream =
      VS_TRY(MergedAdjacencyStream::open(*sources, affected, EdgeDirection::Both, labels, std::nullopt));
  std::vector<EdgeId> buffer;
  while (true) {
    std::optional<EdgeId> next = VS_TRY(stream.next());
    if (next) buffer.push_back(*next);
    // Checks a full buffer, or the remainder once the stream ends. With 5000 edges the rounds hold
    // 4096 and 904; with exactly 4096 the final pass finds an empty buffer and only returns.
    if (buffer.size() == kEndpointReadChunk || (!next && !buffer.empty())) {
      if (auto v = VS_TRY(check_stored_edges(cache, *sources, st, *cat, std::move(buffer)))) return v;
      buffer.clear();
    }
    if (!next) return std::nullopt;
  }
}

}  // namespace velstrand
