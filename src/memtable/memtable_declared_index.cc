// Index declarations inside a memtable.
#include "memtable/memtable_declared_index.h"

#include <algorithm>
#include <vector>

#include "memtable/memtable_index_postings.h"
#include "memtable/memtable_tables.h"

namespace velstrand {
namespace {

// Counted size of a declaration copy.
uint64_t declaration_size(const SecondaryIndexManifestEntry& decl) {
  // A property target is counted by its key's length, a field list by its parts. A list of the
  // property "age" and one metadata field gives 3 + kMetadataFieldBytes. A stored last_error adds
  // its own length on top.
  uint64_t payload = 0;
  if (decl.target.is_property()) {
    payload = decl.target.prop_key.size();
  } else {
    for (const SecondaryIndexFieldManifest& f : decl.target.fields) {
      payload += f.is_property() ? f.key.size() : kMetadataFieldBytes;
    }
  }
  return kDeclarationBaseBytes + payload + (decl.last_error ? decl.last_error->size() : 0);
}

// Precondition: the target is a property. Two tests pick one of four registries: a kind other than
// Equality goes to a range registry, and a tag other than NodeProperty goes to the edge side.
// Registering and unregistering both choose through here, so a declaration is looked up where it
// was put.
PropertyIndexRegistry& property_registry(MemtableTables& t, const SecondaryIndexManifestEntry& d) {
  const bool eq = d.kind == SecondaryIndexKind::Equality;
  if (d.target.tag == SecondaryIndexTargetTag::NodeProperty) {
    return eq ? t.node_eq_index_ids : t.node_range_index_ids;
  }
  return eq ? t.edge_eq_index_ids : t.edge_range_index_ids;
}

// The counterpart for field lists, where the kind plays no part: node and edge targets each have a
// single registry.
FieldIndexRegistry& field_registry(MemtableTables& t, const SecondaryIndexManifestEntry& d) {
  return d.target.tag == SecondaryIndexTargetTag::NodeFieldIndex ? t.node_field_index_ids
                                                                 : t.edge_field_index_ids;
}

// Makes the index findable by label (and by key for a property) and creates its empty postings
// entry. The bytes added here are the ones unregister_property and unregister_field take off
// again, so the two sides must change together.
void register_declaration(MemtableTables& t, const SecondaryIndexManifestEntry& d) {
  const LabelId label = d.target.label_id;
  if (d.target.is_property()) {
    auto& by_key = property_registry(t, d)[label];
    auto [it, inserted] = by_key.try_emplace(d.target.prop_key);
    it->second.push_back(d.index_id);
    // The first index on a key pays for the key and the entry, later ones only for their id. Two
    // indexes on "age" add 3 + kRegistryEntryBaseBytes + 2 * kRegistryIdBytes in total.
    t.add_bytes(inserted ? d.target.prop_key.size() + kRegistryEntryBaseBytes + kRegistryIdBytes
                         : kRegistryIdBytes);
    if (d.kind == SecondaryIndexKind::Equality) {
      t.eq_postings.try_emplace(d.index_id);
    } else {
      t.range_postings.try_emplace(d.index_id);
    }
    return;
  }
  auto [it, inserted] = field_registry(t, d).try_emplace(label);
  it->second.push_back(d.index_id);
  t.add_bytes(inserted ? kRegistryEntryBaseBytes + kRegistryIdBytes : kRegistryIdBytes);
  t.field_postings.try_emplace(d.index_id);
}

// Postings of the newest Live version of every record of the label, each
// with that version's sequence. Collected first, stored after the walk, so
// the record map is not touched while it is walked.
void back_fill(MemtableTables& t, const SecondaryIndexManifestEntry& d) {
  const LabelId label = d.target.label_id;
  const uint64_t index_id = d.index_id;
  const bool edge_side = d.target.is_edge();
  // Besides the id and the sequence, one of the last three fields is filled, as the index needs:
  // field_key for a field list, value_hash for equality, range_key otherwise.
  struct Collected {
    uint64_t record_id;
    EngineSeq seq;
    uint64_t value_hash;
    NumericRangeSortKey range_key;
    Bytes field_key;
  };
  std::vector<Collected> out;

  // field_key is passed as a callable so that the key is built for field-list indexes only.
  auto consider = [&](uint64_t id, const PropMap& props, EngineSeq seq, auto field_key) {
    if (d.target.is_field_list()) {
      out.push_back(Collected{id, seq, 0, {}, field_key()});
      return;
    }
    auto it = props.find(d.target.prop_key);
    // A record without the property gets no posting, while a field list gets one for every record
    // that reaches this point.
    if (it == props.end()) return;
    if (d.kind == SecondaryIndexKind::Equality) {
      out.push_back(Collected{id, seq, prop_value_hash(it->second), {}, {}});
    } else if (auto rk = numeric_range_sort_key(it->second)) {
      // Reached only when the value has a numeric sort key; other values are left out of a range
      // index.
      out.push_back(Collected{id, seq, 0, *rk, {}});
    }
  };

  if (!edge_side) {
    t.nodes.for_each([&](NodeId id, const Versioned<NodeVersion>& entry) {
      const StoredNode* stored = live_record(entry.value);
      if (stored == nullptr) return;
      const NodeLabelSet labels = stored->labels();
      // The binary search relies on the label set being sorted. It runs before decode, so nodes of
      // other labels do not cost a decoded property map.
      if (!std::binary_search(labels.begin(), labels.end(), label)) return;
      const NodeRecord r = stored->decode();
      consider(id, r.props, r.write_seq, [&] { return node_field_index_key(label, d.target.fields, r); });
    });
  } else {
    t.edges.for_each([&](EdgeId id, const EdgeVersions& entry) {
      const std::optional<StoredEdge> stored = entry.newest().stored(id);
      // Empty when the newest version is not a live edge, which is skipped like an edge of another
      // label.
      if (!stored || stored->label_id != label) return;
      const EdgeRecord r = stored->decode();
      consider(id, r.props, r.write_seq, [&] { return edge_field_index_key(label, d.target.fields, r); });
    });
  }

  // The postings are stored as set at the version's own sequence, not at the time of the
  // declaration. For a record last written at 40, a read at snapshot 50 finds the posting and one
  // at 39 does not.
  for (Collected& c : out) {
    if (d.target.is_field_list()) {
      apply_field_posting(t, index_id, std::move(c.field_key), c.record_id, true, c.seq);
    } else if (d.kind == SecondaryIndexKind::Equality) {
      apply_eq_posting(t, index_id, c.value_hash, c.record_id, true, c.seq);
    } else {
      apply_range_posting(t, index_id, c.range_key, c.record_id, true, c.seq);
    }
  }
}

// Removes every occurrence of `index_id` from `list`; returns how many.
size_t erase_id(IndexIdList& list, uint64_t index_id) {
  auto end = std::remove(list.begin(), list.end(), index_id);
  // Counted before the erase, which moves list.end(). Erasing 7 from [7, 3, 7, 9] leaves [3, 9],
  // in the old order, and returns 2.
  size_t removed = static_cast<size_t>(list.end() - end);
  list.erase(end, list.end());
  return removed;
}

void unregister_property(MemtableTables& t, const SecondaryIndexManifestEntry& d) {
  PropertyIndexRegistry& registry = property_registry(t, d);
  auto lit = registry.find(d.target.label_id);
  if (lit == registry.end()) return;
  auto kit = lit->second.find(d.target.prop_key);
  if (kit == lit->second.end()) return;
  const uint64_t key_len = kit->first.size();
  // Taken before erase_id shortens the list, since an emptied entry must give back its full size,
  // ids included.
  const uint64_t old_size = key_len + kRegistryEntryBaseBytes + kRegistryIdBytes * kit->second.size();
  const size_t removed = erase_id(kit->second, d.index_id);
  if (kit->second.empty()) {
    t.sub_bytes(old_size);
    lit->second.erase(kit);
    // A label whose last key is gone is dropped too. Its map was not counted when it was created,
    // so no bytes are taken off for it.
    if (lit->second.empty()) registry.erase(lit);
  } else {
    t.sub_bytes(kRegistryIdBytes * removed);
  }
}

// Same steps as unregister_property with one level less: the ids hang directly on the label, and
// no key length is counted.
void unregister_field(MemtableTables& t, const SecondaryIndexManifestEntry& d) {
  FieldIndexRegistry& registry = field_registry(t, d);
  auto it = registry.find(d.target.label_id);
  if (it == registry.end()) return;
  const uint64_t old_size = kRegistryEntryBaseBytes + kRegistryIdBytes * it->second.size();
  const size_t removed = erase_id(it->second, d.index_id);
  if (it->second.empty()) {
    t.sub_bytes(old_size);
    registry.erase(it);
  } else {
    t.sub_bytes(kRegistryIdBytes * removed);
  }
}

// Gives back the bytes of every posting before the index's map is erased, because the sizes are
// read from the entries themselves. An index without postings here changes nothing.
void drop_postings(MemtableTables& t, const SecondaryIndexManifestEntry& d) {
  const uint64_t id = d.index_id;
  if (d.target.is_field_list()) {
    auto it = t.field_postings.find(id);
    if (it == t.field_postings.end()) return;
    for (const auto& [key, flag] : it->second) {
      // The base size covers the entry with its first version, and each further version costs
      // kPostingEntryBytes. A 12-byte key with 3 versions gives back 12 + kFieldPostingBaseBytes +
      // 2 * kPostingEntryBytes.
      t.sub_bytes(key.key.size() + kFieldPostingBaseBytes +
                  kPostingEntryBytes * (flag.version_count() - 1));
    }
    t.field_postings.erase(it);
  } else if (d.kind == SecondaryIndexKind::Equality) {
    auto it = t.eq_postings.find(id);
    if (it == t.eq_postings.end()) return;
    for (const auto& [hash, by_id] : it->second) {
      // Equality and range postings have no separate base or key size, so every version counts the
      // same.
      for (const auto& [rid, flag] : by_id) t.sub_bytes(kPostingEntryBytes * flag.version_count());
    }
    t.eq_postings.erase(it);
  } else {
    auto it = t.range_postings.find(id);
    if (it == t.range_postings.end()) return;
    for (const auto& [key, flag] : it->second) t.sub_bytes(kPostingEntryBytes * flag.version_count());
    t.range_postings.erase(it);
  }
}

uint64_t frozen_total(std::span<const MemtableHandle> frozen) {
  uint64_t total = 0;
  // A sum too large for the type stays at its maximum instead of wrapping to a small number.
  for (const MemtableHandle& m : frozen) total = saturating_add(total, memtable_approx_bytes(*m));
  return total;
}

}  // namespace

void memtable_add_index_declaration(Memtable& memtable, const SecondaryIndexManifestEntry& decl) {
  MemtableWriteLock t(memtable);
  auto [it, inserted] = t->declared_indexes.try_emplace(decl.index_id, decl);
  // Returns before any byte is counted or id registered, so a repeated call cannot list the index
  // twice.
  if (!inserted) return;
  t->add_bytes(declaration_size(decl));
  register_declaration(*t, decl);
  back_fill(*t, it->second);
}

void memtable_remove_index_declaration(Memtable& memtable, uint64_t index_id) {
  MemtableWriteLock t(memtable);
  auto it = t->declared_indexes.find(index_id);
  if (it == t->declared_indexes.end()) return;
  // Moved out before the erase destroys the entry: the steps below still need its target, kind and
  // id.
  SecondaryIndexManifestEntry decl = std::move(it->second);
  t->declared_indexes.erase(it);
  t->sub_bytes(declaration_size(decl));
  if (decl.target.is_property()) {
    unregister_property(*t, decl);
  } else {
    unregister_field(*t, decl);
  }
  drop_postings(*t, decl);
}

uint64_t add_index_declaration_to_memtables(Memtable& active,
                                            std::span<const MemtableHandle> frozen,
                                            const SecondaryIndexManifestEntry& decl) {
  // Each call takes and releases its own memtable's lock, so between two calls some memtables hold
  // the index and others do not yet. The active memtable is changed but left out of the returned
  // total.
  memtable_add_index_declaration(active, decl);
  for (const MemtableHandle& m : frozen) memtable_add_index_declaration(*m, decl);
  return frozen_total(frozen);
}

uint64_t remove_index_from_memtables(Memtable& active, std::span<const MemtableHandle> frozen,
                                     uint64_t index_id) {
  memtable_remove_index_declaration(active, index_id);
  for (const MemtableHandle& m : frozen) memtable_remove_index_declaration(*m, index_id);
  return frozen_total(frozen);
}

bool memtable_holds_index_declaration(const Memtable& memtable, uint64_t index_id) {
  MemtableReadLock t(memtable);
  return t->declared_indexes.contains(index_id);
}

MemtableHandle copy_memtable(const Memtable& memtable) {
  MemtableHandle copy = empty_memtable();
  MemtableReadLock from(memtable);
  // No other thread has the new handle yet, so this lock is not contended.
  MemtableWriteLock to(*copy);
  *to = *from;
  return copy;
}

}  // namespace velstrand
