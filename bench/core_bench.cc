// Property-value codec and value-key throughput.
#include <benchmark/benchmark.h>

#include "core/prop_codec.h"
#include "core/value_keys.h"

namespace velstrand {
namespace {

// A typical record: ten properties of mixed variants.
PropMap sample_props() {
  PropMap m;
  m.emplace("active", PropValue::boolean(true));
  m.emplace("age", PropValue::int64(42));
  m.emplace("balance", PropValue::float64(1234.5678));
  // Too large for 32 bits, unlike the other integers in the record.
  m.emplace("created_by", PropValue::uint64(9'000'000'001ULL));
  m.emplace("email", PropValue::string("someone.with.a.long.name@example.org"));
  m.emplace("name", PropValue::string("Ada"));
  m.emplace("nickname", PropValue::null());
  m.emplace("scores", PropValue::array({PropValue::int64(7), PropValue::int64(-300),
                                        PropValue::float64(0.25)}));
  m.emplace("tag", PropValue::bytes({0x00, 0x7f, 0x80, 0xff, 0x10, 0x20, 0x30, 0x40}));
  PropMap addr;
  addr.emplace("city", PropValue::string("Lisbon"));
  addr.emplace("zip", PropValue::int64(1100));
  m.emplace("address", PropValue::map(std::move(addr)));
  return m;
}

void BM_EncodePropsMsgpack(benchmark::State& state) {
  const PropMap props = sample_props();
  Bytes out;
  // Room is set aside before the loop so that growing the buffer does not weigh on the first
  // passes.
  out.reserve(512);
  for (auto _ : state) {
    out.clear();
    auto r = encode_props_msgpack(props, out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  // The buffer is emptied on every pass, so its size after the loop is that of one encoded map,
  // and multiplying by the iterations gives the total.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["bytes_per_map"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodePropsMsgpack);

// The input is encoded once before the loop. Each decoded map is also destroyed within its
// iteration, so the time covers building and freeing it.
void BM_DecodePropsMsgpack(benchmark::State& state) {
  Bytes encoded;
  (void)encode_props_msgpack(sample_props(), encoded);
  for (auto _ : state) {
    auto m = decode_props_msgpack(encoded);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DecodePropsMsgpack);

// Per value, cycling through the ten values of the sample record.
void BM_CanonicalValueKey(benchmark::State& state) {
  const PropMap props = sample_props();
  std::vector<PropValue> values;
  // The values are copied into a vector so that the timed loop picks one by index instead of
  // walking the map.
  for (const auto& [k, v] : props) values.push_back(v);
  size_t i = 0;
  for (auto _ : state) {
    Bytes key = canonical_value_key(values[i]);
    benchmark::DoNotOptimize(key.data());
    // Wraps from the last value to the first with a comparison, which avoids a division in the
    // timed loop.
    i = i + 1 == values.size() ? 0 : i + 1;
  }
  // An item is one value, not one round of the ten, so the rate averages over cheap scalars and
  // the nested array and map.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_CanonicalValueKey);

// Numbers only: the fixed-width path that equality postings hit most.
void BM_CanonicalValueKeyNumeric(benchmark::State& state) {
  const PropValue values[] = {PropValue::int64(42), PropValue::uint64(9'000'000'001ULL),
                              PropValue::float64(1234.5678), PropValue::int64(-300)};
  size_t i = 0;
  for (auto _ : state) {
    Bytes key = canonical_value_key(values[i]);
    benchmark::DoNotOptimize(key.data());
    // The mask works as a wrap only because the array has four entries, a power of two: 3 + 1 = 4,
    // and 4 & 3 = 0. Adding or removing a value means changing this line too.
    i = (i + 1) & 3;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_CanonicalValueKeyNumeric);

// Cycles through the same values in the same order as BM_CanonicalValueKey, so the two rates can
// be set side by side.
void BM_PropValueHash(benchmark::State& state) {
  const PropMap props = sample_props();
  std::vector<PropValue> values;
  for (const auto& [k, v] : props) values.push_back(v);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(prop_value_hash(values[i]));
    i = i + 1 == values.size() ? 0 : i + 1;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PropValueHash);

}  // namespace
}  // namespace velstrand
