// The memtable's node versions: each live version as one run of encoded bytes
// in an append-only arena, and one versioned slot per node id.
#include "memtable/node_store.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "memtable/memtable_tables.h"
#include "memtable/stored_node_props.h"
#include "util/append_rollback.h"

namespace velstrand {
namespace {

// Versions start aligned for their head.
constexpr size_t kArenaAlign = alignof(StoredNodeHead);

// Adds kArenaAlign - 1 and masks off the low bits, which works because an alignment is a power of
// two. With an alignment of 8, 13 becomes 20 and then 16, while 16 becomes 23 and then stays 16.
size_t arena_round_up(size_t n) { return (n + kArenaAlign - 1) & ~(kArenaAlign - 1); }

template <typename T>
uint8_t* put_values(uint8_t* p, const T* values, size_t count) {
  // An empty container may hand over a null pointer, and memcpy must not be given one even for
  // zero bytes.
  if (count == 0) return p;
  std::memcpy(p, values, count * sizeof(T));
  return p + count * sizeof(T);
}

// The byte positions of one stored version's parts.
struct StoredParts {
  // The head is a copy, while the pointers below point into the stored bytes and carry no lengths.
  // Each part's length comes from the counts in the head.
  StoredNodeHead head;
  const uint8_t* labels;
  const uint8_t* key;
  const uint8_t* props;
  const uint8_t* dense;
  const uint8_t* sparse;
};

// Finds each part by adding up the sizes of those before it, so this order must match the order in
// which the store methods write. Nothing is padded between parts: after a key of 5 bytes, the
// props and the floats can start at any address, which is why readers use memcpy instead of
// casting the pointers.
StoredParts stored_parts(const uint8_t* bytes) {
  StoredParts p;
  std::memcpy(&p.head, bytes, sizeof(StoredNodeHead));
  p.labels = bytes + sizeof(StoredNodeHead);
  p.key = p.labels + sizeof(LabelId) * p.head.label_count;
  p.props = p.key + p.head.key_bytes;
  p.dense = p.props + p.head.props_bytes;
  p.sparse = p.dense + sizeof(float) * p.head.dense_count;
  return p;
}

// --- the property form (see the header) ---

void put_u32(Bytes& out, size_t n) {
  // Checked before the cast, which would keep only the low 32 bits and store a count that
  // disagrees with the bytes after it.
  if (n > UINT32_MAX) memtable_invariant_failure("memtable node property exceeds its stored bounds");
  const auto v = static_cast<uint32_t>(n);
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof(v));
}

void put_raw(Bytes& out, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + n);
}

void encode_props(const PropMap& props, Bytes& out);

// Writes one tag byte, then a payload whose length follows from the tag or from a leading 32-bit
// count. An Int takes 1 + 8 = 9 bytes and the string "ab" takes 1 + 4 + 2 = 7. Numbers go out in
// the machine's own byte order, and PropReader::value must mirror every case.
void encode_value(const PropValue& v, Bytes& out) {
  out.push_back(static_cast<uint8_t>(v.tag()));
  switch (v.tag()) {
    case PropTag::Null:
      return;
    case PropTag::Bool:
      out.push_back(v.as_bool() ? 1 : 0);
      return;
    case PropTag::Int: {
      const int64_t x = v.as_int();
      put_raw(out, &x, sizeof(x));
      return;
    }
    case PropTag::UInt: {
      const uint64_t x = v.as_uint();
      put_raw(out, &x, sizeof(x));
      return;
    }
    case PropTag::Float: {
      const double x = v.as_float();
      put_raw(out, &x, sizeof(x));
      return;
    }
    case PropTag::String:
      put_u32(out, v.as_string().size());
      put_raw(out, v.as_string().data(), v.as_string().size());
      return;
    case PropTag::Bytes:
      put_u32(out, v.as_bytes().size());
      put_raw(out, v.as_bytes().data(), v.as_bytes().size());
      return;
    case PropTag::Array:
      // This is the number of elements, not of bytes. Each element carries its own tag, so arrays
      // may mix types and nest.
      put_u32(out, v.as_array().size());
      for (const PropValue& e : v.as_array()) encode_value(e, out);
      return;
    case PropTag::Map:
      encode_props(v.as_map(), out);
      return;
  }
}

// Layout is the entry count, then for each entry the key length, the key and the tagged value. A
// map of "a" to true takes 4 + 4 + 1 + 2 = 11 bytes. An empty map still writes its zero count,
// which nested maps rely on; the top-level callers skip the call instead.
void encode_props(const PropMap& props, Bytes& out) {
  put_u32(out, props.size());
  for (const auto& [key, value] : props) {
    put_u32(out, key.size());
    put_raw(out, key.data(), key.size());
    encode_value(value, out);
  }
}

// Reads what encode_props wrote, advancing `p`.
class PropReader {
 public:
  // Takes no end pointer: the counts and lengths in the bytes alone decide where reading stops, so
  // `p` must point at a complete encoding.
  explicit PropReader(const uint8_t* p) : p_(p) {}

  PropMap map() {
    PropMap out;
    for (uint32_t n = u32(); n > 0; --n) {
      const uint32_t len = u32();
      // The key is copied and stepped over before value() runs, because value() reads from the
      // same position and moves it on.
      std::string key(reinterpret_cast<const char*>(p_), len);
      p_ += len;
      // Keys were written in map order.
      out.emplace_hint(out.end(), std::move(key), value());
    }
    return out;
  }

 private:
  uint32_t u32() {
    uint32_t v;
    std::memcpy(&v, p_, sizeof(v));
    p_ += sizeof(v);
    return v;
  }

  template <typename T>
  T fixed() {
    // Copied through memcpy because a payload follows a tag byte and keys of any length, so it is
    // often not aligned for T.
    T v;
    std::memcpy(&v, p_, sizeof(v));
    p_ += sizeof(v);
    return v;
  }

  // Consumes exactly one tagged value, recursing for arrays and maps. It must leave p_ on the byte
  // after the value, since the next key or element is read from there.
  PropValue value() {
    const auto tag = static_cast<PropTag>(*p_++);
    switch (tag) {
      case PropTag::Null:
        return PropValue::null();
      case PropTag::Bool:
        return PropValue::boolean(*p_++ != 0);
      case PropTag::Int:
        return PropValue::int64(fixed<int64_t>());
      case PropTag::UInt:
        return PropValue::uint64(fixed<uint64_t>());
      case PropTag::Float:
        return PropValue::float64(fixed<double>());
      case PropTag::String: {
        const uint32_t len = u32();
        std::string s(reinterpret_cast<const char*>(p_), len);
        p_ += len;
        return PropValue::string(std::move(s));
      }
      case PropTag::Bytes: {
        const uint32_t len = u32();
        PropBytes b(p_, p_ + len);
        p_ += len;
        return PropValue::bytes(std::move(b));
      }
      case PropTag::Array: {
        PropArray a;
        const uint32_t n = u32();
        a.reserve(n);
        for (uint32_t i = 0; i < n; ++i) a.push_back(value());
        return PropValue::array(std::move(a));
      }
      case PropTag::Map:
        return PropValue::map(map());
    }
    memtable_invariant_failure("stored node property has an unknown tag");
  }

  const uint8_t* p_;
};

}  // namespace

StoredNodeHead StoredNode::head() const {
  StoredNodeHead h;
  std::memcpy(&h, bytes, sizeof(h));
  return h;
}

NodeLabelSet StoredNode::labels() const {
  const StoredParts p = stored_parts(bytes);
  NodeLabelSet set;
  // Checked before the copy, since label_count comes from the stored bytes and the set has a fixed
  // number of slots.
  if (p.head.label_count > set.ids.size()) memtable_invariant_failure("stored node holds more than ten labels");
  std::memcpy(set.ids.data(), p.labels, sizeof(LabelId) * p.head.label_count);
  set.len = p.head.label_count;
  return set;
}

// The view points into the stored bytes and is usable only as long as they are.
std::string_view StoredNode::key() const {
  const StoredParts p = stored_parts(bytes);
  return {reinterpret_cast<const char*>(p.key), p.head.key_bytes};
}

std::span<const uint8_t> StoredNode::props_bytes() const {
  const StoredParts p = stored_parts(bytes);
  return {p.props, p.head.props_bytes};
}

PropMap decode_memtable_props(std::span<const uint8_t> props) {
  // A node without properties is stored as zero bytes, not as a zero count, so there is no count
  // to read here.
  if (props.empty()) return {};
  return PropReader(props.data()).map();
}

PropMap StoredNode::decode_props() const { return decode_memtable_props(props_bytes()); }

NodeRecord StoredNode::decode(bool with_props) const {
  NodeRecord r;
  decode_into(r, with_props);
  return r;
}

// Overwrites or clears every part of `r` that it handles, because the record may still hold the
// values of an earlier node. Anything left alone would show up as a property or vector of this
// one.
void StoredNode::decode_into(NodeRecord& r, bool with_props) const {
  const StoredParts p = stored_parts(bytes);
  r.id = p.head.id;
  r.write_seq = p.head.write_seq;
  r.created_at = p.head.created_at;
  r.updated_at = p.head.updated_at;
  r.weight = p.head.weight;
  if (p.head.label_count > r.labels.ids.size()) memtable_invariant_failure("stored node holds more than ten labels");
  std::memcpy(r.labels.ids.data(), p.labels, sizeof(LabelId) * p.head.label_count);
  r.labels.len = p.head.label_count;
  // Into the room the string has, without the general replace of assign:
  // a point read's record is kept from call to call.
  r.key.clear();
  r.key.append(reinterpret_cast<const char*>(p.key), p.head.key_bytes);
  // With with_props false the map ends up empty, exactly as for a node that has no properties, so
  // the caller has to remember which it asked for.
  if (with_props && p.head.props_bytes > 0) {
    r.props = PropReader(p.props).map();
  } else if (!r.props.empty()) {
    r.props.clear();
  }
  // The flag decides presence, not the count: a vector that is present but empty has the flag set
  // and a count of 0, and comes back as an empty vector instead of none.
  if (p.head.flags & kStoredDense) {
    DenseVector& dense = r.dense_vector.emplace(p.head.dense_count);
    if (!dense.empty()) std::memcpy(dense.data(), p.dense, sizeof(float) * dense.size());
  } else {
    r.dense_vector.reset();
  }
  if (p.head.flags & kStoredSparse) {
    SparseVector& sparse = r.sparse_vector.emplace(p.head.sparse_count);
    const uint8_t* at = p.sparse;
    // The elements already exist, sized by sparse_count, and are filled in place. Stored pairs are
    // packed as a 4-byte index and a 4-byte value.
    for (auto& [index, value] : sparse) {
      std::memcpy(&index, at, sizeof(uint32_t));
      std::memcpy(&value, at + sizeof(uint32_t), sizeof(float));
      at += sizeof(uint32_t) + sizeof(float);
    }
  } else {
    r.sparse_vector.reset();
  }
}

uint8_t* NodeArena::allocate(size_t n) {
  // Rounding every request to a multiple of kArenaAlign keeps an odd-sized version from shifting
  // the start of the next one.
  return bytes_.allocate(arena_round_up(n));
}

namespace {

// The head of a version without vectors; false when a part exceeds its
// stored bounds.
StoredNodeHead plain_head(NodeId id, EngineSeq write_seq, int64_t created_at, int64_t updated_at,
                          float weight, const NodeLabelSet& labels, size_t key_bytes,
                          size_t props_bytes) {
  // Must come before the narrowing casts below: a key of 2^32 + 5 bytes would otherwise be
  // recorded as 5.
  if (key_bytes > UINT32_MAX || props_bytes > UINT32_MAX || labels.len > kMaxNodeLabels) {
    memtable_invariant_failure("memtable node version exceeds its stored bounds");
  }
  StoredNodeHead head;
  head.id = id;
  head.write_seq = write_seq;
  head.created_at = created_at;
  head.updated_at = updated_at;
  head.weight = weight;
  head.props_bytes = static_cast<uint32_t>(props_bytes);
  head.key_bytes = static_cast<uint32_t>(key_bytes);
  head.label_count = labels.len;
  return head;
}

}  // namespace

// The properties are encoded first because their size is needed before the arena can be asked for
// room. They go through props_scratch_, a buffer shared by all calls on this arena, so two of
// these calls must not overlap.
StoredNode NodeArena::store(const NodeRecord& r, EngineSeq write_seq, uint64_t charge) {
  props_scratch_.clear();
  if (!r.props.empty()) encode_props(r.props, props_scratch_);
  // plain_head knows nothing of vectors, so their counts are checked here, before they are
  // narrowed into the head.
  if ((r.dense_vector && r.dense_vector->size() > UINT32_MAX) ||
      (r.sparse_vector && r.sparse_vector->size() > UINT32_MAX)) {
    memtable_invariant_failure("memtable node version exceeds its stored bounds");
  }
  StoredNodeHead head = plain_head(r.id, write_seq, r.created_at, r.updated_at, r.weight, r.labels,
                                   r.key.size(), props_scratch_.size());
  if (r.dense_vector) {
    head.flags |= kStoredDense;
    head.dense_count = static_cast<uint32_t>(r.dense_vector->size());
  }
  if (r.sparse_vector) {
    head.flags |= kStoredSparse;
    head.sparse_count = static_cast<uint32_t>(r.sparse_vector->size());
  }
  // Has to equal the sum of what is written below, part by part. For example, 3 dense floats add
  // 12 bytes and 2 sparse pairs add 16; a missing vector adds nothing.
  const size_t size = sizeof(head) + sizeof(LabelId) * head.label_count + head.key_bytes +
                      head.props_bytes + sizeof(float) * head.dense_count +
                      (sizeof(uint32_t) + sizeof(float)) * head.sparse_count;
  uint8_t* bytes = allocate(size);
  uint8_t* p = put_values(bytes, &head, 1);
  p = put_values(p, r.labels.ids.data(), head.label_count);
  p = put_values(p, r.key.data(), r.key.size());
  p = put_values(p, props_scratch_.data(), props_scratch_.size());
  if (r.dense_vector) p = put_values(p, r.dense_vector->data(), r.dense_vector->size());
  if (r.sparse_vector) {
    // Index and value are written separately, so the stored form does not depend on how the pair
    // is laid out in memory.
    for (const auto& [index, value] : *r.sparse_vector) {
      p = put_values(p, &index, 1);
      p = put_values(p, &value, 1);
    }
  }
  // The charge travels only in the returned handle; it is not among the stored bytes.
  return StoredNode{bytes, charge};
}

StoredNode NodeArena::store(const EncodedNodeUpsert& n, uint64_t charge) {
  return write_at(place(n), n, charge);
}

// Only reserves the room, so the bytes hold no version until write_at fills them. Both steps must
// see the same label, key and property sizes, or the write would not fit the reservation.
uint8_t* NodeArena::place(const EncodedNodeUpsert& n) {
  return allocate(sizeof(StoredNodeHead) + sizeof(LabelId) * n.labels.len + n.key.size() + n.props.size());
}

// The properties arrive already in the stored form and are copied as they are. This form carries
// no vectors, so the property bytes are the last part.
StoredNode NodeArena::write_at(uint8_t* bytes, const EncodedNodeUpsert& n, uint64_t charge) {
  const StoredNodeHead head = plain_head(n.id, n.seq, n.created_at, n.updated_at, n.weight,
                                         n.labels, n.key.size(), n.props.size());
  uint8_t* p = put_values(bytes, &head, 1);
  p = put_values(p, n.labels.ids.data(), head.label_count);
  p = put_values(p, n.key.data(), n.key.size());
  put_values(p, n.props.data(), n.props.size());
  return StoredNode{bytes, charge};
}

void encode_stored_node_props(const PropMap& props, Bytes& out) {
  // Appends to `out` without clearing it, and appends nothing for an empty map, which the decoders
  // read back as no properties.
  if (!props.empty()) encode_props(props, out);
}

namespace {

// Reads the spelling encode_props_msgpack writes and writes the stored form
// of each value as it goes (see encode_props above).
class MsgpackToStored {
 public:
  // Keeps a reference to `out` and appends while parsing, so a failed parse leaves a partial
  // encoding behind for the caller to undo.
  MsgpackToStored(std::span<const uint8_t> in, Bytes& out)
      : p_(in.data()), end_(in.data() + in.size()), out_(out) {}

  bool props() {
    uint32_t n = 0;
    if (!container(0x80, 0xde, n)) return false;
    // An empty top-level map writes nothing, matching encode_stored_node_props.
    if (n != 0) entries(n);
    // Bytes left over after the map make the whole input invalid.
    return ok_ && p_ == end_;
  }

 private:
  // Every read is preceded by this check. A failure sticks in ok_, so later calls fail too and the
  // loops above them stop.
  bool take(size_t n) {
    if (!ok_ || static_cast<size_t>(end_ - p_) < n) return ok_ = false;
    return true;
  }
  // Assembles a big-endian number, the order MessagePack uses: 0x01 0x02 gives 258. The caller
  // must have checked `width` bytes with take.
  uint64_t be(size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | p_[i];
    p_ += width;
    return v;
  }
  // A fix form (`fix` with the count in its low four bits), or the 16- and
  // 32-bit forms `wide` and `wide` + 1.
  bool container(uint8_t fix, uint8_t wide, uint32_t& n) {
    if (!take(1)) return false;
    const uint8_t m = *p_++;
    if ((m & 0xf0) == fix) {
      n = m & 0x0f;
    } else if ((m == wide || m == wide + 1) && take(m == wide ? 2 : 4)) {
      n = static_cast<uint32_t>(be(m == wide ? 2 : 4));
    } else {
      return ok_ = false;
    }
    return true;
  }
  bool str(std::string_view& s) {
    if (!take(1)) return false;
    const uint8_t m = *p_++;
    size_t len = 0;
    // Short strings hold their length in the low five bits; 0xd9, 0xda and 0xdb are followed by a
    // length of 1, 2 or 4 bytes.
    if ((m & 0xe0) == 0xa0) {
      len = m & 0x1f;
    } else if (m >= 0xd9 && m <= 0xdb && take(size_t{1} << (m - 0xd9))) {
      len = be(size_t{1} << (m - 0xd9));
    } else {
      return ok_ = false;
    }
    if (!take(len)) return false;
    s = std::string_view(reinterpret_cast<const char*>(p_), len);
    p_ += len;
    return true;
  }
  bool integer(int64_t& v) {
    if (!take(1)) return false;
    const uint8_t m = *p_++;
    // One-byte integers: 0x00 to 0x7f are themselves, and 0xe0 to 0xff become -32 to -1 through
    // the signed cast.
    if (m <= 0x7f || m >= 0xe0) {
      v = static_cast<int8_t>(m);
      return true;
    }
    // uint 8 to 64 (0xcc to 0xcf), then int 8 to 64 (0xd0 to 0xd3).
    if (m < 0xcc || m > 0xd3) return ok_ = false;
    // Both runs of four markers give widths 1, 2, 4 and 8: 0xcd gives 1 and so 2 bytes, 0xd2 gives
    // 6 & 3 = 2 and so 4 bytes.
    const size_t width = size_t{1} << ((m - 0xcc) & 3);
    if (!take(width)) return false;
    const uint64_t u = be(width);
    if (m <= 0xcf) {
      // Unsigned input is accepted only where it fits the signed Int that is stored.
      if (u > static_cast<uint64_t>(INT64_MAX)) return ok_ = false;
      v = static_cast<int64_t>(u);
    } else {
      // Moves the sign bit to the top and shifts back to extend it: the single byte 0xff is
      // shifted by 56 and comes back as -1.
      const int shift = static_cast<int>(64 - 8 * width);
      v = static_cast<int64_t>(u << shift) >> shift;
    }
    return true;
  }
  void entries(uint32_t n) {
    put_u32(out_, n);
    // value() returns nothing and reports failure only through ok_, so the loop has to test it.
    for (uint32_t i = 0; i < n && ok_; ++i) {
      std::string_view key;
      if (!str(key)) return;
      put_u32(out_, key.size());
      put_raw(out_, key.data(), key.size());
      value();
    }
  }
  void tagged(PropTag tag) { out_.push_back(static_cast<uint8_t>(tag)); }
  // A value is either the bare string "Null" or a one-entry map from type name to payload. The Int
  // 5 arrives as 0x81, the string "Int", then 0x05, and leaves as the Int tag and eight bytes.
  void value() {
    if (!take(1)) return;
    // 0xa4 marks a four-byte string. It is only peeked at, because str reads the marker itself.
    if (*p_ == 0xa4) {
      std::string_view name;
      if (!str(name) || name != "Null") {
        ok_ = false;
        return;
      }
      tagged(PropTag::Null);
      return;
    }
    if (*p_++ != 0x81) {
      ok_ = false;
      return;
    }
    std::string_view name;
    // Every payload has at least one byte, so checking it here lets the Bool and Float branches
    // read their marker directly.
    if (!str(name) || !take(1)) return;
    if (name == "Bool") {
      const uint8_t m = *p_++;
      if (m != 0xc2 && m != 0xc3) {
        ok_ = false;
        return;
      }
      tagged(PropTag::Bool);
      out_.push_back(m == 0xc3 ? 1 : 0);
    } else if (name == "Int") {
      int64_t v = 0;
      if (!integer(v)) return;
      tagged(PropTag::Int);
      put_raw(out_, &v, sizeof(v));
    } else if (name == "Float") {
      if (*p_++ != 0xcb || !take(8)) {
        ok_ = false;
        return;
      }
      const double d = std::bit_cast<double>(be(8));
      tagged(PropTag::Float);
      put_raw(out_, &d, sizeof(d));
    } else if (name == "String") {
      std::string_view s;
      if (!str(s)) return;
      tagged(PropTag::String);
      put_u32(out_, s.size());
      put_raw(out_, s.data(), s.size());
    } else if (name == "Bytes") {
      uint32_t n = 0;
      if (!container(0x90, 0xdc, n)) return;
      tagged(PropTag::Bytes);
      put_u32(out_, n);
      // Bytes come as an array of integers, so each element is parsed and range-checked; 200
      // arrives as 0xcc 0xc8 and is stored as one byte.
      for (uint32_t i = 0; i < n; ++i) {
        int64_t b = 0;
        if (!integer(b) || b < 0 || b > 0xff) {
          ok_ = false;
          return;
        }
        out_.push_back(static_cast<uint8_t>(b));
      }
    } else if (name == "Array") {
      uint32_t n = 0;
      if (!container(0x90, 0xdc, n)) return;
      tagged(PropTag::Array);
      put_u32(out_, n);
      for (uint32_t i = 0; i < n && ok_; ++i) value();
    } else if (name == "Map") {
      uint32_t n = 0;
      if (!container(0x80, 0xde, n)) return;
      tagged(PropTag::Map);
      entries(n);
    } else {
      // UInt, which no dict converts to, and anything else.
      ok_ = false;
    }
  }

  const uint8_t* p_;
  const uint8_t* end_;
  Bytes& out_;
  bool ok_ = true;
};

}  // namespace

bool encode_stored_node_props_from_msgpack(std::span<const uint8_t> msgpack, Bytes& out) {
  AppendRollback rollback(out);
  // `out` may already have grown when the parse fails, so keep() is reached only after all of the
  // input was accepted.
  if (!MsgpackToStored(msgpack, out).props()) return false;
  rollback.keep();
  return true;
}


PropMap decode_stored_node_props(std::span<const uint8_t> bytes) {
  // Zero bytes mean no properties, so the reader, which starts by reading a count, must not run.
  if (bytes.empty()) return {};
  return PropReader(bytes.data()).map();
}

}  // namespace velstrand
