// Declared-index postings.
#include "memtable/memtable_index_postings.h"

#include <algorithm>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "index/compound_key.h"

namespace velstrand {
namespace {

// What differs between the node and the edge side of the posting rules.
template <bool kEdge>
struct Side {
  using Record = std::conditional_t<kEdge, EdgeRecord, NodeRecord>;
  static constexpr const char* kName = kEdge ? "edge" : "node";
  // field_declaration compares a declaration's tag with this one, so an index id filed under the
  // wrong side stops the process before a key is built from the wrong record type.
  static constexpr SecondaryIndexTargetTag kFieldTag =
      kEdge ? SecondaryIndexTargetTag::EdgeFieldIndex : SecondaryIndexTargetTag::NodeFieldIndex;
  // The equality and range registries share one shape: label, then property key, then the index
  // ids declared on that key. One property value therefore yields one posting per id.
  static const PropertyIndexRegistry& eq(const MemtableTables& t) {
    return kEdge ? t.edge_eq_index_ids : t.node_eq_index_ids;
  }
  static const PropertyIndexRegistry& range(const MemtableTables& t) {
    return kEdge ? t.edge_range_index_ids : t.node_range_index_ids;
  }
  // Maps a label straight to index ids; the field list itself is looked up through
  // field_declaration.
  static const FieldIndexRegistry& field(const MemtableTables& t) {
    return kEdge ? t.edge_field_index_ids : t.node_field_index_ids;
  }
};

template <bool kEdge>
Bytes field_index_key(LabelId label, std::span<const SecondaryIndexFieldManifest> fields,
                      const typename Side<kEdge>::Record& r) {
  CompoundDeclarationContext context{kEdge, label, fields};
  // The constexpr branch discards the builder that does not take this side's record type, while
  // both sides still share the error handling below.
  Result<Bytes> key = [&] {
    if constexpr (kEdge) {
      return build_edge_compound_key(context, r);
    } else {
      return build_node_compound_key(context, r);
    }
  }();
  if (!key) {
    const std::string message = fmt::format("{} field-index key of a validated declaration: {}",
                                            Side<kEdge>::kName, key.error().to_string());
    memtable_invariant_failure(message.c_str());
  }
  // Reached only with a key present: the failure call above must not return, or this would read an
  // empty result.
  return std::move(*key);
}

template <bool kEdge>
bool registries_empty(const MemtableTables& t) {
  using S = Side<kEdge>;
  return S::eq(t).empty() && S::range(t).empty() && S::field(t).empty();
}

// Null means the property is absent. The pointer borrows from `props`, so it is good only while
// that map is alive and unchanged.
const PropValue* find_prop(const PropMap& props, const std::string& key) {
  auto it = props.find(key);
  return it == props.end() ? nullptr : &it->second;
}

// Equality and range postings of one version under one label. The registry
// keys are walked rather than the record's properties; the postings are the
// same, only the storing order of different keys differs.
template <bool kEdge>
void collect_property(const MemtableTables& t, LabelId label, uint64_t id, const PropMap& props,
                      bool present, PostingLists& out) {
  using S = Side<kEdge>;
  if (auto eq = S::eq(t).find(label); eq != S::eq(t).end()) {
    for (const auto& [key, ids] : eq->second) {
      const PropValue* v = find_prop(props, key);
      // A record without the property yields nothing, whether adding or withdrawing. Collecting
      // the same version twice under unchanged registries, first with true and later with false,
      // thus names exactly the same entries.
      if (v == nullptr) continue;
      // Hashed once per key and shared by all its indexes. The posting carries only the hash, so
      // different values with equal hashes end up in the same id list.
      uint64_t hash = prop_value_hash(*v);
      for (uint64_t x : ids) out.eq.push_back(EqPosting{x, hash, id, present});
    }
  }
  if (auto range = S::range(t).find(label); range != S::range(t).end()) {
    for (const auto& [key, ids] : range->second) {
      const PropValue* v = find_prop(props, key);
      if (v == nullptr) continue;
      std::optional<NumericRangeSortKey> rk = numeric_range_sort_key(*v);
      // A value without a numeric sort key may still have had an equality posting above; it just
      // has no place in a range index.
      if (!rk) continue;
      for (uint64_t x : ids) out.range.push_back(RangePosting{x, *rk, id, present});
    }
  }
}

// The declaration of a field-list index id found in a field registry.
template <bool kEdge>
const SecondaryIndexManifestEntry& field_declaration(const MemtableTables& t, uint64_t index_id) {
  using S = Side<kEdge>;
  auto it = t.declared_indexes.find(index_id);
  if (it == t.declared_indexes.end()) {
    const std::string message =
        fmt::format("{} field-index lookup points at a declaration", S::kName);
    memtable_invariant_failure(message.c_str());
  }
  if (it->second.target.tag != S::kFieldTag) {
    const std::string message = fmt::format(
        "internal error: entered unreachable code: {0} field-index lookup points at non-{0}-field "
        "target",
        S::kName);
    memtable_invariant_failure(message.c_str());
  }
  // Borrowed from declared_indexes, not copied; the callers here use it only within one loop step,
  // while the tables' declarations stay untouched.
  return it->second;
}

// Gives one posting for every field-list index of the label. Unlike the property postings there is
// no skip for a missing property: a key is built for each record, and a failure to build one stops
// the process.
template <bool kEdge>
void collect_field(const MemtableTables& t, LabelId label, const typename Side<kEdge>::Record& r,
                   bool present, PostingLists& out) {
  using S = Side<kEdge>;
  auto it = S::field(t).find(label);
  if (it == S::field(t).end()) return;
  for (uint64_t x : it->second) {
    const SecondaryIndexManifestEntry& decl = field_declaration<kEdge>(t, x);
    // FieldPosting starts with the key, not the index id as the other two postings do. The index
    // id and record id are both plain 64-bit integers, so swapping them would still compile.
    out.field.push_back(FieldPosting{field_index_key<kEdge>(label, decl.target.fields, r), x, r.id, present});
  }
}

template <bool kEdge>
void collect_version(const MemtableTables& t, LabelId label, const typename Side<kEdge>::Record& r,
                     bool present, PostingLists& out) {
  collect_property<kEdge>(t, label, r.id, r.props, present, out);
  collect_field<kEdge>(t, label, r, present, out);
}

// Postings that change between two versions that both carry `label`: for
// each registered key whose value changed, the old value's postings are
// withdrawn and the new one's added.
template <bool kEdge>
void diff_kept_label(const MemtableTables& t, LabelId label, const typename Side<kEdge>::Record& prev,
                     const typename Side<kEdge>::Record& next, PostingLists& out) {
  using S = Side<kEdge>;
  if (auto eq = S::eq(t).find(label); eq != S::eq(t).end()) {
    for (const auto& [key, ids] : eq->second) {
      const PropValue* a = find_prop(prev.props, key);
      const PropValue* b = find_prop(next.props, key);
      // Skips only when both versions have the property with equal values; if neither has it, both
      // branches below do nothing. A change from 30 to 31 under one index queues (hash of 30,
      // false) and then (hash of 31, true); under two indexes it queues four postings.
      if (a != nullptr && b != nullptr && prop_values_equal(*a, *b)) continue;
      if (a != nullptr) {
        uint64_t hash = prop_value_hash(*a);
        for (uint64_t x : ids) out.eq.push_back(EqPosting{x, hash, prev.id, false});
      }
      // Queued after the withdrawal on purpose to keep: should two unequal values share a hash,
      // both postings address the same entry at the same sequence, and the addition is then the
      // later put.
      if (b != nullptr) {
        uint64_t hash = prop_value_hash(*b);
        for (uint64_t x : ids) out.eq.push_back(EqPosting{x, hash, next.id, true});
      }
    }
  }
  if (auto range = S::range(t).find(label); range != S::range(t).end()) {
    for (const auto& [key, ids] : range->second) {
      const PropValue* a = find_prop(prev.props, key);
      const PropValue* b = find_prop(next.props, key);
      // An absent property and a value without a numeric key both become nullopt. Going from 5 to
      // a text value therefore only withdraws, text to 5 only adds, and text to other text changes
      // nothing here.
      std::optional<NumericRangeSortKey> ra = a ? numeric_range_sort_key(*a) : std::nullopt;
      std::optional<NumericRangeSortKey> rb = b ? numeric_range_sort_key(*b) : std::nullopt;
      if (ra == rb) continue;  // both without a range key, or the same key bytes
      for (uint64_t x : ids) {
        if (ra) out.range.push_back(RangePosting{x, *ra, prev.id, false});
        if (rb) out.range.push_back(RangePosting{x, *rb, next.id, true});
      }
    }
  }
  if (auto field = S::field(t).find(label); field != S::field(t).end()) {
    for (uint64_t x : field->second) {
      const SecondaryIndexManifestEntry& decl = field_declaration<kEdge>(t, x);
      Bytes old_key = field_index_key<kEdge>(label, decl.target.fields, prev);
      Bytes new_key = field_index_key<kEdge>(label, decl.target.fields, next);
      // Whole keys are compared, so one changed field out of several replaces the complete key.
      // The comparison has to come before the moves below, which empty both keys into the
      // postings.
      if (old_key == new_key) continue;
      out.field.push_back(FieldPosting{std::move(old_key), x, prev.id, false});
      out.field.push_back(FieldPosting{std::move(new_key), x, next.id, true});
    }
  }
}

// The binary search needs the labels in ascending order. In an unsorted set a label could be
// missed, and a kept label would then be withdrawn and added anew instead of being diffed.
bool has_label(const NodeLabelSet& set, LabelId label) {
  return std::binary_search(set.begin(), set.end(), label);
}

}  // namespace

Bytes node_field_index_key(LabelId label, std::span<const SecondaryIndexFieldManifest> fields,
                           const NodeRecord& node) {
  return field_index_key<false>(label, fields, node);
}

Bytes edge_field_index_key(LabelId label, std::span<const SecondaryIndexFieldManifest> fields,
                           const EdgeRecord& edge) {
  return field_index_key<true>(label, fields, edge);
}

void collect_node_property_postings(const MemtableTables& t, LabelId label, NodeId id,
                                    const PropMap& props, bool present, PostingLists& out) {
  collect_property<false>(t, label, id, props, present, out);
}

void collect_node_field_postings(const MemtableTables& t, LabelId label, const NodeRecord& node,
                                 bool present, PostingLists& out) {
  collect_field<false>(t, label, node, present, out);
}

void collect_edge_property_postings(const MemtableTables& t, const EdgeRecord& edge, bool present,
                                    PostingLists& out) {
  collect_property<true>(t, edge.label_id, edge.id, edge.props, present, out);
}

void collect_edge_field_postings(const MemtableTables& t, LabelId label, const EdgeRecord& edge,
                                 bool present, PostingLists& out) {
  // Only saves the label lookup: with an empty registry collect_field would find nothing and
  // collect nothing.
  if (t.edge_field_index_ids.empty()) return;
  collect_field<true>(t, label, edge, present, out);
}

void apply_eq_posting(MemtableTables& t, uint64_t index_id, uint64_t value_hash,
                      uint64_t record_id, bool present, EngineSeq seq) {
  // The lookups create the maps for a new index or hash, also for a withdrawal, because a false
  // flag is stored as a version like any other.
  auto& by_id = t.eq_postings[index_id][value_hash];
  // Each further sequence on an entry is charged again, since the older version stays readable.
  // Puts at sequences 5 and 9 add the constant twice; a second put at 9 adds nothing.
  if (put_versioned(by_id, record_id, present, seq) != PutOutcome::SameSequence) {
    t.add_bytes(kPostingEntryBytes);
  }
}

void apply_range_posting(MemtableTables& t, uint64_t index_id, const NumericRangeSortKey& key,
                         uint64_t record_id, bool present, EngineSeq seq) {
  auto& entries = t.range_postings[index_id];
  // The record id is part of the key, so records with equal values keep separate entries, ordered
  // beside each other.
  if (put_versioned(entries, RangePostingKey{key, record_id}, present, seq) !=
      PutOutcome::SameSequence) {
    t.add_bytes(kPostingEntryBytes);
  }
}

void apply_field_posting(MemtableTables& t, uint64_t index_id, Bytes key, uint64_t record_id,
                         bool present, EngineSeq seq) {
  auto& entries = t.field_postings[index_id];
  // Read before the call below moves `key` away; afterwards its size no longer has to be the
  // length that was stored.
  const uint64_t key_len = key.size();
  switch (put_versioned(entries, FieldPostingKey{std::move(key), record_id}, present, seq)) {
    // Key bytes are charged only when the entry is created. A 20-byte key adds 20 plus the base
    // constant at first, and later sequences add just the entry constant.
    case PutOutcome::NewKey:
      t.add_bytes(key_len + kFieldPostingBaseBytes);
      break;
    case PutOutcome::NewSequence:
      t.add_bytes(kPostingEntryBytes);
      break;
    case PutOutcome::SameSequence:
      break;
  }
}

// Consumes the field keys by moving them out, so a list can be stored only once. The order within
// each list is kept, which the withdraw-then-add pairs rely on.
void store_postings(MemtableTables& t, PostingLists& lists, EngineSeq seq) {
  for (const EqPosting& p : lists.eq) {
    apply_eq_posting(t, p.index_id, p.value_hash, p.record_id, p.present, seq);
  }
  for (const RangePosting& p : lists.range) {
    apply_range_posting(t, p.index_id, p.key, p.record_id, p.present, seq);
  }
  for (FieldPosting& p : lists.field) {
    apply_field_posting(t, p.index_id, std::move(p.key), p.record_id, p.present, seq);
  }
}

void remove_edge_postings(MemtableTables& t, const EdgeRecord& edge, EngineSeq seq) {
  if (registries_empty<true>(t)) return;
  const LabelId label = edge.label_id;
  // The check above covers the whole edge side; this one also spares edges whose label no index
  // names.
  if (!t.edge_eq_index_ids.contains(label) && !t.edge_range_index_ids.contains(label) &&
      !t.edge_field_index_ids.contains(label)) {
    return;
  }
  PostingLists lists;
  // The entries to withdraw are recomputed from the edge, not searched for. `edge` must therefore
  // be the version whose postings were stored, or other entries would be flagged.
  collect_version<true>(t, label, edge, false, lists);
  store_postings(t, lists, seq);
}

// Sorts labels into three cases. Going from labels {1, 2} to {2, 3} withdraws label 1, diffs label
// 2 and adds label 3; without an old version every label is simply added.
void index_postings_node_upsert(MemtableTables& t, const NodeRecord* old, const NodeRecord& now,
                                EngineSeq seq) {
  if (registries_empty<false>(t)) return;
  PostingLists lists;
  if (old == nullptr) {
    for (LabelId label : now.labels) collect_version<false>(t, label, now, true, lists);
  } else {
    for (LabelId label : old->labels) {
      // Collected from the old record, not the new one: postings are addressed by value, and the
      // new properties may hash to different entries.
      if (!has_label(now.labels, label)) collect_version<false>(t, label, *old, false, lists);
    }
    for (LabelId label : now.labels) {
      if (has_label(old->labels, label)) {
        diff_kept_label<false>(t, label, *old, now, lists);
      } else {
        collect_version<false>(t, label, now, true, lists);
      }
    }
  }
  store_postings(t, lists, seq);
}

void index_postings_node_delete(MemtableTables& t, const NodeRecord& old, EngineSeq seq) {
  if (registries_empty<false>(t)) return;
  PostingLists lists;
  for (LabelId label : old.labels) collect_version<false>(t, label, old, false, lists);
  store_postings(t, lists, seq);
}

// An edge has one label, so there are two cases: same label, diffed key by key, or a new or
// relabelled edge, collected in full. For a relabelled edge the withdrawal is stored by its own
// call, and `lists` then holds only additions, at the same sequence.
void index_postings_edge_upsert(MemtableTables& t, const EdgeRecord* old, const EdgeRecord& now,
                                EngineSeq seq) {
  if (registries_empty<true>(t)) return;
  PostingLists lists;
  if (old != nullptr && old->label_id == now.label_id) {
    diff_kept_label<true>(t, now.label_id, *old, now, lists);
  } else {
    // A label change withdraws everything of the old version first.
    if (old != nullptr) remove_edge_postings(t, *old, seq);
    collect_version<true>(t, now.label_id, now, true, lists);
  }
  store_postings(t, lists, seq);
}

// Needs no check of its own, as remove_edge_postings returns early for unindexed labels.
void index_postings_edge_delete(MemtableTables& t, const EdgeRecord& old, EngineSeq seq) {
  remove_edge_postings(t, old, seq);
}

}  // namespace velstrand
