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
#include "engine/access/source_list.h"
#include "engine/read/read_point.h"
#include "errors.h"
#include "py_ref.h"
#include "util/result.h"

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

// The node's fields are `record`'s, its weight widened to a double when
// read; `record.labels` holds the label ids. The label names come from
// `catalog` (the read's immutable catalogue, which names every id of
// `record.labels`) when it is set, else from `labels`. The properties are
// `prop_bytes` in the form `prop_form` names (a memtable's stored form or a
// segment's plain map) unless that is None, else `record.props`. A record
// rather than fields of its own, so that a borrowing point read decodes
// straight into the object it hands out.
struct NodeViewData {
  NodeRecord record;
  std::vector<std::string> labels;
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
// A NodeView whose data is default-built, for a borrowing point read to
// decode into (`data_of<NodeViewData>`'s record) before
// finish_borrowed_node_view completes it; dropped unfinished when the read
// finds nothing or fails.
PyResult<PyRef> make_unfilled_node_view();
NodeViewData& node_view_data_of(PyObject* view);
// The rest of a borrowing read's object once its record is filled: the
// read's catalogue and the borrowed property bytes, copied (with no bytes
// the properties stay the record's own).
void finish_borrowed_node_view(NodeViewData& d, const std::shared_ptr<const LabelCatalog>& catalog,
                               const BorrowedPropBytes& props);
PyResult<PyRef> make_edge_view(EdgeViewData data);

std::string node_view_repr(const NodeViewData& d);
std::string edge_view_repr(const EdgeViewData& d);

}  // namespace velstrand::py
