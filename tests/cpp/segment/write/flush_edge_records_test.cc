// The flush copies each edge's stored property bytes into EdgeRecords: the
// component must hold exactly what encoding every decoded live edge gives,
// whichever road stored the edge (a record, or bytes encoded ahead) and
// whatever its properties hold, across replaced and deleted versions.
#include <gtest/gtest.h>

#include "core/prop_codec.h"
#include "flush_fixture.h"
#include "memtable/memtable_apply_batch.h"
#include "memtable/memtable_flush_reads.h"
#include "segment/write/flush_record_components.h"
#include "segment/write/packed_field_sink.h"
#include "util/fault_env.h"

namespace velstrand {
namespace flush_edge_records_test {

using namespace velstrand::testing;
using K = ComponentKindCode;

// Count, id index, records: the component as encoding each decoded record
// lays it out.
Bytes expected_edge_records(const std::vector<EdgeRecord>& edges) {
  Bytes out;
  append_le<uint64_t>(out, edges.size());
  std::vector<Bytes> records;
  uint64_t offset = 8 + 16 * edges.size();
  for (const EdgeRecord& e : edges) {
    Bytes r;
    EXPECT_TRUE(encode_edge_record(e, r));
    append_le<uint64_t>(out, e.id);
    append_le<uint64_t>(out, offset);
    offset += r.size();
    records.push_back(std::move(r));
  }
  for (const Bytes& r : records) out.insert(out.end(), r.begin(), r.end());
  return out;
}

PropMap varied_props(uint64_t i) {
  PropMap p;
  if (i % 5 == 0) return p;
  p["since"] = PropValue::int64(static_cast<int64_t>(i * 977) - 40000);
  if (i % 2 == 0) p["name"] = PropValue::string("edge " + std::to_string(i));
  if (i % 3 == 0) p["score"] = PropValue::float64(static_cast<double>(i) / 7.0);
  if (i % 4 == 0) {
    PropMap inner;
    inner["flag"] = PropValue::boolean(i % 8 == 0);
    inner["none"] = PropValue::null();
    p["inner"] = PropValue::map(std::move(inner));
  }
  return p;
}

TEST(FlushEdgeRecords, StoredBytesCopiedAsTheDecodedRecordsEncode) {
  TempDir tmp;
  MemtableHandle m = empty_memtable();
  EngineSeq seq = 1;
  // Edges stored from records, some replaced and some deleted after.
  for (EdgeId id = 1; id <= 3000; ++id) {
    EdgeRecord e = flush_edge(id, id % 97 + 1, id % 89 + 1, static_cast<LabelId>(1 + id % 3),
                              static_cast<float>(id % 10) / 4.0f, static_cast<int64_t>(id));
    e.props = varied_props(id);
    apply_op_to_memtable(*m, e, seq++);
  }
  for (EdgeId id = 7; id <= 3000; id += 7) {
    EdgeRecord e = flush_edge(id, 1, 2, 1);
    e.props = varied_props(id + 1);
    apply_op_to_memtable(*m, e, seq++);
  }
  for (EdgeId id = 11; id <= 3000; id += 11) apply_op_to_memtable(*m, WalDeleteEdge{id, 900}, seq++);
  // Edges whose bytes were encoded ahead, among them the empty map's form
  // with no entries, as a binary batch gives it for an edge without props.
  std::vector<Bytes> bytes;
  std::vector<EncodedEdgeUpsert> encoded;
  for (EdgeId id = 3001; id <= 3400; ++id) {
    const PropMap props = varied_props(id);
    Bytes b;
    ASSERT_TRUE(encode_props_msgpack(props, b));
    bytes.push_back(std::move(b));
    const EdgeLink link{
        .from_id = id % 13 + 1, .to_id = 5, .updated_at = 80, .valid_from = 70, .weight = 0.5f};
    encoded.push_back(EncodedEdgeUpsert{{link, /*label_id=*/2, id},
                                        /*created_at=*/70,
                                        {},
                                        static_cast<uint32_t>(props.size()),
                                        seq++});
  }
  for (size_t i = 0; i < encoded.size(); ++i) encoded[i].props = bytes[i];
  apply_encoded_edges_to_memtable(*m, encoded);

  const std::vector<EdgeRecord> live = memtable_live_edges(*m);
  ASSERT_GT(live.size(), 3000u);
  auto built = build_flush(default_env(), *m, tmp.file("b"));
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_EQ(payload_of(built->dir, *find_record(built->output.components, K::EdgeRecords)),
            expected_edge_records(live));
}

TEST(FlushEdgeRecords, MapWithoutStoredFormFailsTheBuild) {
  TempDir tmp;
  MemtableHandle m = empty_memtable();
  EdgeRecord fine = flush_edge(1, 1, 2, 1);
  fine.props["a"] = PropValue::int64(1);
  EdgeRecord kept = flush_edge(2, 1, 2, 1);
  kept.props["bad"] = PropValue::string("\xff\xfe");
  apply_op_to_memtable(*m, fine, 1);
  apply_op_to_memtable(*m, kept, 2);
  auto built = build_flush(default_env(), *m, tmp.file("b"));
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().is(EngineErrorKind::SerializationError)) << built.error().to_string();
}

}  // namespace flush_edge_records_test
}  // namespace velstrand
