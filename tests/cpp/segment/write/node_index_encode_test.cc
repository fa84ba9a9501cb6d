// The node index components encoded into memory (as a compaction prepares
// them on the CPU pool) are written as the same segment.core, byte for byte
// and record for record, as the writer that streams them from the entry
// lists; an entry the writer refuses gives the same error at the same
// component.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "segment/write/flush_index_inputs.h"
#include "segment/write/index_component_writer.h"
#include "segment/format/component_identity.h"
#include "testing/temp_dir.h"
#include "util/env.h"

namespace velstrand {
namespace node_index_encode_test {

using testing::TempDir;

// `rows` ascending by id; every node holds its labels and one key.
NodeIndexInputs inputs_of(const std::vector<NodeMetadataRow>& rows, const std::vector<std::string>& keys) {
  std::vector<NodeKeyMembership> members;
  for (size_t i = 0; i < rows.size(); ++i) {
    for (LabelId label : rows[i].labels) {
      members.push_back({label, keys[i], rows[i].node_id, kKeyIndexEntryFixedLen + keys[i].size()});
    }
  }
  auto in = collect_node_index_inputs_from_rows(std::move(members), rows.size(),
                                                [&](uint64_t i) -> const NodeMetadataRow& { return rows[i]; });
  EXPECT_TRUE(in) << in.error().to_string();
  return in ? std::move(*in) : NodeIndexInputs{};
}

NodeMetadataRow row(NodeId id, std::initializer_list<LabelId> labels, int64_t updated_at) {
  NodeMetadataRow r;
  r.node_id = id;
  r.updated_at = updated_at;
  for (LabelId l : labels) r.labels.ids[r.labels.len++] = l;
  return r;
}

// segment.core with the three node index components, streamed or encoded
// first, then its records; the writer's error when it refuses.
Result<std::vector<ComponentRecord>> build(const std::string& dir, const NodeIndexInputs& in, bool encoded) {
  auto w = VS_TRY(open_segment_core_writer(default_env(), dir, 3));
  SegmentSourceDigests digests;
  digests.groups[0][0] = 0x5a;
  if (encoded) {
    VS_TRY(write_encoded_node_index_components(w, digests, encode_node_index_components(in)));
  } else {
    VS_TRY(write_node_index_components(w, digests, in));
  }
  return write_packed_segment_container(std::move(w));
}

TEST(NodeIndexEncode, EncodedComponentsWriteTheStreamedBytes) {
  std::vector<NodeMetadataRow> many;
  std::vector<std::string> many_keys;
  // Several labels per node, times against the id order, keys of every
  // length up to a few hundred bytes (past a sink's reserve room).
  for (NodeId id = 1; id <= 3000; ++id) {
    many.push_back(id % 7 == 0 ? row(id, {1, 4, 9}, int64_t(5000 - id))
                               : row(id, {static_cast<LabelId>(1 + id % 3)}, int64_t(id % 11)));
    many_keys.push_back(std::string(id % 300, 'k') + std::to_string(id));
  }
  const struct {
    const char* name;
    std::vector<NodeMetadataRow> rows;
    std::vector<std::string> keys;
  } cases[] = {
      {"no nodes", {}, {}},
      {"one node without a label", {row(5, {}, 1)}, {"a"}},
      {"many nodes, several labels", many, many_keys},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const NodeIndexInputs in = inputs_of(c.rows, c.keys);
    TempDir tmp;
    auto streamed = build(tmp.file("streamed"), in, false);
    auto encoded = build(tmp.file("encoded"), in, true);
    ASSERT_TRUE(streamed) << streamed.error().to_string();
    ASSERT_TRUE(encoded) << encoded.error().to_string();
    EXPECT_EQ(*encoded, *streamed);
    EXPECT_EQ(testing::read_file(tmp.file("encoded/segment.core")),
              testing::read_file(tmp.file("streamed/segment.core")));
  }
}

TEST(NodeIndexEncode, AKeyPastItsWidthFailsAsTheStreamedWriterDoes) {
  const std::string long_key(70000, 'x');
  NodeIndexInputs in;
  in.keys.push_back({1, long_key, 9, kKeyIndexEntryFixedLen + long_key.size()});
  TempDir tmp;
  auto streamed = build(tmp.file("streamed"), in, false);
  auto encoded = build(tmp.file("encoded"), in, true);
  ASSERT_FALSE(streamed);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().to_string(), streamed.error().to_string());
}

}  // namespace node_index_encode_test
}  // namespace velstrand
