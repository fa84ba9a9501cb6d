#include "engine/schema/schema_write_checks.h"

#include <algorithm>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "engine/schema/schema_catalog.h"
#include "engine/schema/schema_record_check.h"
#include "engine/sources/source_list_batch.h"
#include "engine/view/read_view.h"

namespace velstrand {

namespace {

constexpr size_t kEndpointReadChunk = 4096;

// An edge schema that no edge write can break.
bool rule_free(const CompiledEdgeSchema& s) {
  return s.properties.empty() && !s.reject_undeclared && !s.from && !s.to && s.allow_self_loops &&
         !s.weight && !s.validity;
}

bool node_has_schema(const SchemaCatalog& cat, const NodeRecord& n) {
  for (LabelId id : n.labels) {
    if (cat.has_node_schema(id)) return true;
  }
  return false;
}

bool edge_needs_check(const SchemaCatalog& cat, const EdgeRecord& e) {
  const CompiledEdgeSchema* s = cat.edge_schema(e.label_id);
  return s != nullptr && !rule_free(*s);
}

struct WriteCheckState {
  absl::flat_hash_map<NodeId, const NodeRecord*> final_nodes;
  absl::flat_hash_map<EdgeId, const EdgeRecord*> final_edges;
  absl::flat_hash_set<NodeId> deleted_nodes;
  std::vector<NodeId> node_list;
  std::vector<EdgeId> edge_list;
};

WriteCheckState net_effect(const SchemaCatalog& cat, std::span<const WalOp> ops) {
  WriteCheckState st;
  const bool endpoints = cat.has_endpoint_rules;
  for (const WalOp& op : ops) {
    if (const auto* n = std::get_if<NodeRecord>(&op)) {
      st.deleted_nodes.erase(n->id);
      if (endpoints || node_has_schema(cat, *n)) {
        st.final_nodes.insert_or_assign(n->id, n);
        st.node_list.push_back(n->id);
      } else {
        st.final_nodes.erase(n->id);
      }
    } else if (const auto* e = std::get_if<EdgeRecord>(&op)) {
      if (edge_needs_check(cat, *e)) {
        st.final_edges.insert_or_assign(e->id, e);
        st.edge_list.push_back(e->id);
      } else {
        st.final_edges.erase(e->id);
      }
    } else if (const auto* d = std::get_if<WalDeleteNode>(&op)) {
      st.deleted_nodes.insert(d->id);
      st.final_nodes.erase(d->id);
    } else if (const auto* d = std::get_if<WalDeleteEdge>(&op)) {
      st.final_edges.erase(d->id);
    }
  }
  return st;
}

bool needs_checks(const SchemaCatalog& cat, std::span<const WalOp> ops) {
  for (const WalOp& op : ops) {
    if (const auto* n = std::get_if<NodeRecord>(&op)) {
      if (node_has_schema(cat, *n) || cat.has_endpoint_rules) return true;
    } else if (const auto* e = std::get_if<EdgeRecord>(&op)) {
      if (edge_needs_check(cat, *e)) return true;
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

Result<void> resolve_endpoints(EndpointCache& cache, const EngineRuntime& rt,
                               const WriteCheckState& st, std::vector<NodeId> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<NodeId> reads;
  for (NodeId id : ids) {
    if (cache.contains(id)) continue;
    if (auto it = st.final_nodes.find(id); it != st.final_nodes.end()) {
      cache.emplace(id, it->second->labels);
    } else if (st.deleted_nodes.contains(id)) {
      cache.emplace(id, std::nullopt);
    } else {
      reads.push_back(id);
    }
  }
  if (reads.empty()) return {};
  std::shared_ptr<const SourceList> sources = capture_commit_view(rt);
  for (size_t at = 0; at < reads.size(); at += kEndpointReadChunk) {
    std::span<const NodeId> chunk(reads.data() + at, std::min(kEndpointReadChunk, reads.size() - at));
    std::vector<NodeMetadataEntry> meta = VS_TRY(get_node_metadata_batch(*sources, chunk));
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (meta[i].state == NodeMetadataState::Live) {
        cache.emplace(chunk[i], meta[i].labels);
      } else {
        cache.emplace(chunk[i], std::nullopt);
      }
    }
  }
  return {};
}

}  // namespace

Result<std::optional<EngineError>> check_ops_against_schemas(const EngineRuntime& rt,
                                                             std::span<const WalOp> ops) {
  const SchemaCatalog* cat = rt.schema_catalog.get();
  if (cat == nullptr || cat->empty || !needs_checks(*cat, ops)) return std::nullopt;
  WriteCheckState st = net_effect(*cat, ops);

  absl::flat_hash_set<NodeId> seen_nodes;
  for (NodeId id : st.node_list) {
    if (!seen_nodes.insert(id).second) continue;
    auto it = st.final_nodes.find(id);
    if (it == st.final_nodes.end()) continue;
    if (auto v = validate_node_against_schema(*cat, *it->second, rt.dense_vector)) {
      return violation_error(*v);
    }
  }

  absl::flat_hash_set<EdgeId> seen_edges;
  std::vector<const EdgeRecord*> endpoint_checks;
  std::vector<NodeId> endpoint_ids;
  for (EdgeId id : st.edge_list) {
    if (!seen_edges.insert(id).second) continue;
    auto it = st.final_edges.find(id);
    if (it == st.final_edges.end()) continue;
    const EdgeRecord& e = *it->second;
    if (auto v = validate_edge_against_schema(*cat, e)) return violation_error(*v);
    const CompiledEdgeSchema* s = cat->edge_schema(e.label_id);
    if (s->from || s->to) {
      endpoint_checks.push_back(&e);
      endpoint_ids.push_back(e.from_id);
      endpoint_ids.push_back(e.to_id);
    }
  }
  if (endpoint_checks.empty()) return std::nullopt;

  EndpointCache cache;
  VS_TRY(resolve_endpoints(cache, rt, st, std::move(endpoint_ids)));
  for (const EdgeRecord* e : endpoint_checks) {
    const std::optional<NodeLabelSet>& from = cache.at(e->from_id);
    const std::optional<NodeLabelSet>& to = cache.at(e->to_id);
    if (auto v = check_edge_endpoint_labels(*cat, *e, from ? &*from : nullptr, to ? &*to : nullptr)) {
      return violation_error(*v);
    }
  }
  return std::nullopt;
}

}  // namespace velstrand
