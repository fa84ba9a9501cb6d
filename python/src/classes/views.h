// NodeView and EdgeView: one node or edge version as a read handed it out,
// with label ids resolved to names. The weight is widened to a double when
// the object is built; vector components stay 32-bit floats until read; the
// property map stays in engine form -- or in its stored bytes -- until
// `props` is read, and label names stay in the read's catalogue until
// `labels` is read.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/prop_value.h"
#include "core/record_view.h"
#include "engine/read/read_point.h"
#include "engine/sources/source_list.h"
#include "util/result.h"
#include "errors.h"
#include "py_ref.h"

namespace velstrand::py {

// Bytes kept by value: up to kInline of them in place, more on the heap.
class InlineBytes {
 public:
  static constexpr size_t kInline = 48;

  void assign(std::span<const uint8_t> bytes) {
    size_ = static_cast<uint32_t>(bytes.size());
    if (bytes.size() <= kInline) {
      if (!bytes.empty()) std::memcpy(small_.data(), bytes.data(), bytes.size());
    } else {
      large_.assign(bytes.begin(), bytes.end());
    }
  }
  // Takes over `bytes` when they do not fit in place.
  void assign(Bytes&& bytes) {
    if (bytes.size() <= kInline) {
      assign(std::span<const uint8_t>(bytes));
    } else {
      size_ = static_cast<uint32_t>(bytes.size());
      large_ = std::move(bytes);
    }
  }
  std::span<const uint8_t> bytes() const {
    return size_ <= kInline ? std::span<const uint8_t>(small_.data(), size_) : std::span<const uint8_t>(large_);
  }

 private:
  uint32_t size_ = 0;
  std::array<uint8_t, kInline> small_;
  Bytes large_;
};

// The label names come from `catalog` (the read's immutable catalogue,
// which names every id of `label_ids`) when it is set, else from `labels`.
// The properties are `prop_bytes` in the form `prop_form` names (a
// memtable's stored form or a segment's plain map) unless that is None,
// else `props`.
struct NodeViewData {
  uint64_t id = 0;
  std::vector<std::string> labels;
  std::string key;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  double weight = 1.0;
  std::optional<std::vector<float>> dense_vector;
  std::optional<std::vector<std::pair<uint32_t, float>>> sparse_vector;
  PropMap props;
  NodeLabelSet label_ids;
  std::shared_ptr<const LabelCatalog> catalog;
  InlineBytes prop_bytes;
  PropBytesForm prop_form = PropBytesForm::None;
};

struct EdgeViewData {
  uint64_t id = 0;
  uint64_t from_id = 0;
  uint64_t to_id = 0;
  std::string label;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  double weight = 1.0;
  int64_t valid_from = 0;
  int64_t valid_to = 0;
  PropMap props;
};

// The object's data taken over from an engine view; the weight is widened.
// Needs no interpreter lock.
NodeViewData node_view_data(NodeView&& view);
NodeViewData node_view_data(NodeViewParts&& parts);
EdgeViewData edge_view_data(EdgeView&& view);

// The views of per-record read results, in order; the first engine error
// makes the whole collection that error (the rest is dropped). Needs no
// interpreter lock.
Result<std::vector<NodeViewData>> collect_present_records(std::vector<Result<NodeView>> results);

PyResult<PyRef> make_node_view(NodeViewData data);
// The object's data built in place from the parts.
PyResult<PyRef> make_node_view(NodeViewParts&& parts);
// The object of a borrowing point read (read_node_borrowed), made while
// the read still holds its view: the borrowed property bytes are copied.
PyResult<PyRef> make_node_view(NodeViewParts&& parts, const BorrowedPropBytes& props);
// The same from the record a borrowing read filled, whose key, vectors and
// properties are moved out, and the read's catalogue.
PyResult<PyRef> make_node_view(NodeRecord& record, const std::shared_ptr<const LabelCatalog>& catalog,
                               const BorrowedPropBytes& props);
PyResult<PyRef> make_edge_view(EdgeViewData data);

std::string node_view_repr(const NodeViewData& d);
std::string edge_view_repr(const EdgeViewData& d);

}  // namespace velstrand::py
