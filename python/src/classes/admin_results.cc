// The administration result classes.
#include "classes/admin_results.h"

#include <fmt/format.h>

#include "classes/class_defs.h"
#include "classes/result_class.h"
#include "classes/text_forms.h"

namespace velstrand::py {

namespace {

// Defines the Python classes that carry administration results, each with a repr function, a
// getter table, a class definition and a factory. The class definition functions hand the getter
// table and a plain_repr_slot instantiation to result_class_def; the make functions move a filled
// data struct into make_result. The two sides are tied by the ClassId, so a class's definition and
// factory must name the same id and the same data struct. The repr texts are summaries, and
// several leave out fields that the getters expose.
std::string db_stats_repr(const DbStatsData& d) {
  return fmt::format(
      "DbStats(segments={}, wal_bytes={}, tombstones=({}, {}), sync='{}', immutables={}, "
      "pending_flushes={}, wal_gen={})",
      d.segment_count, d.pending_wal_bytes, d.node_tombstone_count, d.edge_tombstone_count,
      d.wal_sync_mode, d.immutable_memtable_count, d.pending_flush_count,
      d.active_wal_generation_id);
}

// Pairs are nodes first, then edges: 3 segments merged, 10 nodes and 4 edges kept, 2 and 1 removed
// in 15 ms prints "CompactionStats(merged=3, kept=10/4, removed=2/1, 15ms)". The output segment id
// and the auto-pruned counts are left to the getters.
std::string compaction_stats_repr(const CompactionStatsData& d) {
  return fmt::format("CompactionStats(merged={}, kept={}/{}, removed={}/{}, {}ms)",
                     d.segments_merged, d.nodes_kept, d.edges_kept, d.nodes_removed,
                     d.edges_removed, d.duration_ms);
}

// The fraction counts records, not segments. Both numbers are printed as they are, such as
// "50/200", so a total of zero needs no special case.
std::string compaction_progress_repr(const CompactionProgressData& d) {
  return fmt::format("CompactionProgress(phase='{}', {}/{})", d.phase, d.records_processed,
                     d.total_records);
}

std::string prune_result_repr(const PruneResultData& d) {
  return fmt::format("PruneResult(nodes={}, edges={})", d.nodes_pruned, d.edges_pruned);
}

// Only name gets its quotes from the format string. The other three fields are inserted exactly as
// their helpers return them, so any quoting of the label is up to optional_text.
std::string named_prune_policy_repr(const NamedPrunePolicyData& d) {
  return fmt::format("PrunePolicy(name='{}', max_age_ms={}, max_weight={}, label={})", d.name,
                     optional_int(d.max_age_ms), optional_float(d.max_weight),
                     optional_text(d.label));
}

std::string segment_info_repr(const SegmentInfoData& d) {
  return fmt::format("SegmentInfo(id={}, nodes={}, edges={})", d.id, d.node_count, d.edge_count);
}

// Prints sizes instead of the ids, which keeps the text short for a large patch: two node ids and
// no edge ids give "PatchResult(nodes=2, edges=0)".
std::string patch_result_repr(const PatchResultData& d) {
  return fmt::format("PatchResult(nodes={}, edges={})", d.node_ids.size(), d.edge_ids.size());
}

std::string txn_commit_result_repr(const TxnCommitResultData& d) {
  return fmt::format("TxnCommitResult(nodes={}, edges={})", d.node_ids.size(),
                     d.edge_ids.size());
}

// Takes the same LabelInfoData as edge_label_info_repr. The printed class name is fixed in each
// function, so the class definition decides the name by the function it picks.
std::string node_label_info_repr(const LabelInfoData& d) {
  return fmt::format("NodeLabelInfo(label='{}', label_id={})", d.label, d.label_id);
}

std::string edge_label_info_repr(const LabelInfoData& d) {
  return fmt::format("EdgeLabelInfo(label='{}', label_id={})", d.label, d.label_id);
}

// [{"key": "age", "source": "property"}, ...], keys ascending within a dict.
std::string index_fields_text(const std::vector<std::map<std::string, std::string>>& fields) {
  std::string out = "[";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += "{";
    // The map loop has no index to compare with 0, hence the flag, which starts afresh for each
    // dict. An empty map prints "{}" and an empty vector "[]".
    bool first = true;
    for (const auto& [k, v] : fields[i]) {
      if (!first) out += ", ";
      first = false;
      out += quoted_text(k);
      out += ": ";
      out += quoted_text(v);
    }
    out += "}";
  }
  out += "]";
  return out;
}

// Shared by both index-info classes, whose wrappers differ only in class_name. The fields text
// goes in without quotes because index_fields_text has already built a list literal. last_error is
// not printed and has to be read through its getter.
std::string index_info_repr(const char* class_name, const PropertyIndexInfoData& d) {
  return fmt::format("{}(index_id={}, label='{}', fields={}, kind='{}', state='{}', compound={})",
                     class_name, d.index_id, d.label, index_fields_text(d.fields), d.kind, d.state,
                     bool_word(d.compound));
}

std::string node_index_info_repr(const PropertyIndexInfoData& d) {
  return index_info_repr("NodePropertyIndexInfo", d);
}

std::string edge_index_info_repr(const PropertyIndexInfoData& d) {
  return index_info_repr("EdgePropertyIndexInfo", d);
}

using DS = DbStatsData;
// CPython reads a getter table up to its terminating entry, so VS_GETSET_END must stay last; rows
// after it would not be seen. Descriptors keep pointing into the table, so it needs static
// storage.
PyGetSetDef g_db_stats_getset[] = {
    VS_GETTER(DS, pending_wal_bytes),
    VS_GETTER(DS, segment_count),
    VS_GETTER(DS, node_tombstone_count),
    VS_GETTER(DS, edge_tombstone_count),
    VS_GETTER(DS, last_compaction_ms),
    VS_GETTER(DS, wal_sync_mode),
    VS_GETTER(DS, active_memtable_bytes),
    VS_GETTER(DS, immutable_memtable_bytes),
    VS_GETTER(DS, immutable_memtable_count),
    VS_GETTER(DS, pending_flush_count),
    VS_GETTER(DS, active_wal_generation_id),
    VS_GETTER(DS, oldest_retained_wal_generation_id),
    VS_GETSET_END,
};

using CS = CompactionStatsData;
PyGetSetDef g_compaction_stats_getset[] = {
    VS_GETTER(CS, segments_merged),   VS_GETTER(CS, nodes_kept),
    VS_GETTER(CS, nodes_removed),     VS_GETTER(CS, edges_kept),
    VS_GETTER(CS, edges_removed),     VS_GETTER(CS, duration_ms),
    VS_GETTER(CS, output_segment_id), VS_GETTER(CS, nodes_auto_pruned),
    VS_GETTER(CS, edges_auto_pruned), VS_GETSET_END,
};

using CP = CompactionProgressData;
// The segment counts are readable here although the repr shows only the record counts.
PyGetSetDef g_compaction_progress_getset[] = {
    VS_GETTER(CP, phase),           VS_GETTER(CP, segments_processed), VS_GETTER(CP, total_segments),
    VS_GETTER(CP, records_processed), VS_GETTER(CP, total_records),    VS_GETSET_END,
};

PyGetSetDef g_prune_result_getset[] = {
    VS_GETTER(PruneResultData, nodes_pruned),
    VS_GETTER(PruneResultData, edges_pruned),
    VS_GETSET_END,
};

using NP = NamedPrunePolicyData;
PyGetSetDef g_named_prune_policy_getset[] = {
    VS_GETTER(NP, name), VS_GETTER(NP, max_age_ms), VS_GETTER(NP, max_weight),
    VS_GETTER(NP, label), VS_GETSET_END,
};

PyGetSetDef g_segment_info_getset[] = {
    VS_GETTER(SegmentInfoData, id),
    VS_GETTER(SegmentInfoData, node_count),
    VS_GETTER(SegmentInfoData, edge_count),
    VS_GETSET_END,
};

PyGetSetDef g_patch_result_getset[] = {
    VS_GETTER(PatchResultData, node_ids),
    VS_GETTER(PatchResultData, edge_ids),
    VS_GETSET_END,
};

using TC = TxnCommitResultData;
PyGetSetDef g_txn_commit_result_getset[] = {
    VS_GETTER(TC, node_ids),     VS_GETTER(TC, edge_ids),     VS_GETTER(TC, node_aliases),
    VS_GETTER(TC, edge_aliases), VS_GETSET_END,
};

// The two label-info classes and the two index-info classes share a layout
// but each needs its own getter table: a descriptor belongs to one type.
PyGetSetDef g_node_label_info_getset[] = {
    VS_GETTER(LabelInfoData, label), VS_GETTER(LabelInfoData, label_id), VS_GETSET_END};
PyGetSetDef g_edge_label_info_getset[] = {
    VS_GETTER(LabelInfoData, label), VS_GETTER(LabelInfoData, label_id), VS_GETSET_END};

using PI = PropertyIndexInfoData;
// A new PropertyIndexInfoData field needs a row in this table and in the edge table to be readable
// on both classes.
PyGetSetDef g_node_index_info_getset[] = {
    VS_GETTER(PI, index_id), VS_GETTER(PI, label),      VS_GETTER(PI, fields),
    VS_GETTER(PI, kind),     VS_GETTER(PI, state),      VS_GETTER(PI, last_error),
    VS_GETTER(PI, compound), VS_GETSET_END,
};
PyGetSetDef g_edge_index_info_getset[] = {
    VS_GETTER(PI, index_id), VS_GETTER(PI, label),      VS_GETTER(PI, fields),
    VS_GETTER(PI, kind),     VS_GETTER(PI, state),      VS_GETTER(PI, last_error),
    VS_GETTER(PI, compound), VS_GETSET_END,
};

}  // namespace

// Class id, data struct and repr function are all template arguments, so the slot is a plain
// function pointer without state. The struct named for result_class_def, for plain_repr_slot and
// in the getter table must agree, as all three describe the data of the same object.
ClassDef db_stats_class_def() {
  return result_class_def<ClassId::DbStats, DS>(g_db_stats_getset,
                                                &plain_repr_slot<DS, &db_stats_repr>);
}
ClassDef compaction_stats_class_def() {
  return result_class_def<ClassId::CompactionStats, CS>(
      g_compaction_stats_getset, &plain_repr_slot<CS, &compaction_stats_repr>);
}
ClassDef compaction_progress_class_def() {
  return result_class_def<ClassId::CompactionProgress, CP>(
      g_compaction_progress_getset, &plain_repr_slot<CP, &compaction_progress_repr>);
}
ClassDef prune_result_class_def() {
  return result_class_def<ClassId::PruneResult, PruneResultData>(
      g_prune_result_getset, &plain_repr_slot<PruneResultData, &prune_result_repr>);
}
ClassDef named_prune_policy_class_def() {
  return result_class_def<ClassId::NamedPrunePolicy, NP>(
      g_named_prune_policy_getset, &plain_repr_slot<NP, &named_prune_policy_repr>);
}
ClassDef segment_info_class_def() {
  return result_class_def<ClassId::SegmentInfo, SegmentInfoData>(
      g_segment_info_getset, &plain_repr_slot<SegmentInfoData, &segment_info_repr>);
}
ClassDef patch_result_class_def() {
  return result_class_def<ClassId::PatchResult, PatchResultData>(
      g_patch_result_getset, &plain_repr_slot<PatchResultData, &patch_result_repr>);
}
ClassDef txn_commit_result_class_def() {
  return result_class_def<ClassId::TxnCommitResult, TC>(
      g_txn_commit_result_getset, &plain_repr_slot<TC, &txn_commit_result_repr>);
}
// The node and edge versions differ in id, table and repr function, but the types are the same, so
// a mixed-up pair would still compile.
ClassDef node_label_info_class_def() {
  return result_class_def<ClassId::NodeLabelInfo, LabelInfoData>(
      g_node_label_info_getset, &plain_repr_slot<LabelInfoData, &node_label_info_repr>);
}
ClassDef edge_label_info_class_def() {
  return result_class_def<ClassId::EdgeLabelInfo, LabelInfoData>(
      g_edge_label_info_getset, &plain_repr_slot<LabelInfoData, &edge_label_info_repr>);
}
ClassDef node_property_index_info_class_def() {
  return result_class_def<ClassId::NodePropertyIndexInfo, PI>(
      g_node_index_info_getset, &plain_repr_slot<PI, &node_index_info_repr>);
}
ClassDef edge_property_index_info_class_def() {
  return result_class_def<ClassId::EdgePropertyIndexInfo, PI>(
      g_edge_index_info_getset, &plain_repr_slot<PI, &edge_index_info_repr>);
}

// The struct is taken by value and moved on: a caller that passes a temporary avoids a copy, and
// one that passes an lvalue keeps its own. A failure in make_result is returned unchanged.
PyResult<PyRef> make_db_stats(DbStatsData d) { return make_result(ClassId::DbStats, std::move(d)); }
PyResult<PyRef> make_compaction_stats(CompactionStatsData d) {
  return make_result(ClassId::CompactionStats, std::move(d));
}
PyResult<PyRef> make_compaction_progress(CompactionProgressData d) {
  return make_result(ClassId::CompactionProgress, std::move(d));
}
PyResult<PyRef> make_prune_result(PruneResultData d) {
  return make_result(ClassId::PruneResult, std::move(d));
}
PyResult<PyRef> make_named_prune_policy(NamedPrunePolicyData d) {
  return make_result(ClassId::NamedPrunePolicy, std::move(d));
}
PyResult<PyRef> make_segment_info(SegmentInfoData d) {
  return make_result(ClassId::SegmentInfo, std::move(d));
}
// The struct carries id collections, so a caller that no longer needs its own should pass it with
// std::move.
PyResult<PyRef> make_patch_result(PatchResultData d) {
  return make_result(ClassId::PatchResult, std::move(d));
}
PyResult<PyRef> make_txn_commit_result(TxnCommitResultData d) {
  return make_result(ClassId::TxnCommitResult, std::move(d));
}
// LabelInfoData fits both this factory and make_edge_label_info, so the compiler cannot catch a
// call to the wrong one; the function chosen alone decides which Python class comes out.
PyResult<PyRef> make_node_label_info(LabelInfoData d) {
  return make_result(ClassId::NodeLabelInfo, std::move(d));
}
PyResult<PyRef> make_edge_label_info(LabelInfoData d) {
  return make_result(ClassId::EdgeLabelInfo, std::move(d));
}
// As with the label factories, the parameter type does not tell node from edge, so the caller must
// choose by the kind of index it describes.
PyResult<PyRef> make_node_property_index_info(PropertyIndexInfoData d) {
  return make_result(ClassId::NodePropertyIndexInfo, std::move(d));
}
PyResult<PyRef> make_edge_property_index_info(PropertyIndexInfoData d) {
  return make_result(ClassId::EdgePropertyIndexInfo, std::move(d));
}

}  // namespace velstrand::py
