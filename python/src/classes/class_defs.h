// The ClassDef of each class that defines more than the shared settings; the
// registry calls them once, when it creates the type object.
#pragma once

#include "classes/class_registry.h"

namespace velstrand::py {

// Declares one function per Python class, each returning by value a ClassDef, which holds the
// instance size and the slot array. class_registry.cc stores their addresses in its class table,
// and class_type calls one when the type object of that class is first asked for. The slot array
// is passed on by pointer, so what a definition points to must outlive the call that returns it.
ClassDef velstrand_class_def();
ClassDef write_txn_class_def();
ClassDef db_stats_class_def();
ClassDef node_view_class_def();
ClassDef edge_view_class_def();
ClassDef patch_result_class_def();
ClassDef txn_commit_result_class_def();
ClassDef neighbor_entry_class_def();
ClassDef traversal_hit_class_def();
ClassDef vector_hit_class_def();
// From here on the declarations no longer follow ClassId order: ShortestPath comes right after
// VectorHit here, but after TraversalCursor in the enum. That is harmless, since the registry
// refers to each function by name; only the order of its table matters.
ClassDef shortest_path_class_def();
ClassDef subgraph_class_def();
ClassDef ppr_approx_meta_class_def();
ClassDef ppr_result_class_def();
ClassDef export_edge_class_def();
ClassDef adjacency_export_class_def();
ClassDef node_label_info_class_def();
ClassDef edge_label_info_class_def();
ClassDef node_property_index_info_class_def();
ClassDef edge_property_index_info_class_def();
ClassDef node_schema_info_class_def();
ClassDef edge_schema_info_class_def();
ClassDef schema_validation_report_class_def();
ClassDef schema_violation_class_def();
ClassDef graph_schema_validation_report_entry_class_def();
ClassDef graph_schema_check_report_class_def();
ClassDef graph_schema_drop_target_result_class_def();
ClassDef graph_schema_publish_result_class_def();
ClassDef property_range_bound_class_def();
ClassDef property_range_cursor_class_def();
ClassDef traversal_cursor_class_def();
ClassDef prune_result_class_def();
ClassDef named_prune_policy_class_def();
ClassDef segment_info_class_def();
ClassDef compaction_stats_class_def();
ClassDef compaction_progress_class_def();
ClassDef id_page_result_class_def();
ClassDef node_page_result_class_def();
ClassDef edge_page_result_class_def();
ClassDef neighbor_page_result_class_def();
ClassDef property_range_page_result_class_def();
ClassDef traversal_page_result_class_def();
ClassDef id_array_class_def();
ClassDef id_array_iter_class_def();
ClassDef scrub_report_class_def();
ClassDef segment_scrub_result_class_def();
ClassDef component_scrub_finding_class_def();
ClassDef database_scrub_report_class_def();
ClassDef manifest_scrub_summary_class_def();
ClassDef database_scrub_finding_class_def();
ClassDef wal_scrub_result_class_def();
ClassDef orphan_segment_scrub_result_class_def();

}  // namespace velstrand::py
