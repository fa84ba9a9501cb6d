// Declared-index statistics, computed from a sidecar's contents while it is
// built or checked.
#include "stats/planner_stats_index.h"

#include <algorithm>
#include <cstring>

#include "core/value_keys.h"
#include "index/compound_key_decode.h"
#include "stats/planner_stats_build.h"
#include "util/invariant.h"
#include "util/saturating.h"

namespace velstrand {
namespace {

using u128 = unsigned __int128;

}  // namespace

EqualityIndexPlannerStats build_equality_index_stats(const SecondaryIndexManifestEntry& d,
                                                     std::span<const ValueFrequency> groups,
                                                     bool present) {
  if (!d.target.is_property()) engine_invariant_failed("single-property equality stats require property target");
  EqualityIndexPlannerStats s;
  s.index_id = d.index_id;
  s.target_label_id = d.target.label_id;
  s.prop_key = d.target.prop_key;
  for (const auto& [hash, postings] : groups) {
    s.total_postings = saturating_add(s.total_postings, postings);
    s.max_group_postings = std::max(s.max_group_postings, postings);
  }
  s.value_group_count = groups.size();
  s.top_value_hashes = top_value_frequencies(groups);
  s.sidecar_present_at_build = present;
  return s;
}

RangeIndexPlannerStats build_range_index_stats(const SecondaryIndexManifestEntry& d, std::span<const RangeKey> keys,
                                               bool present) {
  if (d.kind != SecondaryIndexKind::Range) engine_invariant_failed("range stats require a range secondary index");
  if (!d.target.is_property()) engine_invariant_failed("single-property range stats require property target");
  std::vector<RangeKey> sorted(keys.begin(), keys.end());
  // A range sidecar holds its keys in order already.
  if (!std::is_sorted(sorted.begin(), sorted.end())) std::sort(sorted.begin(), sorted.end());
  RangeIndexPlannerStats s;
  s.index_id = d.index_id;
  s.target_label_id = d.target.label_id;
  s.prop_key = d.target.prop_key;
  s.total_entries = sorted.size();
  if (!sorted.empty()) {
    s.min_key = sorted.front();
    s.max_key = sorted.back();
  }
  s.buckets = equi_depth_range_buckets(sorted);
  s.sidecar_present_at_build = present;
  return s;
}

Result<CompoundStatsBuilder> CompoundStatsBuilder::create(const SecondaryIndexManifestEntry& d) {
  if (!d.target.is_field_list()) {
    return Err(EngineError::invalid_operation(
        "compound secondary index unavailable: single-property declaration cannot build compound stats"));
  }
  if (d.target.fields.empty() || d.target.fields.size() > 8) {
    return Err(EngineError::invalid_operation(
        "compound secondary index unavailable: field count must be between 1 and 8"));
  }
  CompoundStatsBuilder b;
  b.declaration_ = d;
  b.field_count_ = d.target.fields.size();
  b.range_ = d.kind == SecondaryIndexKind::Range;
  b.prefixes_.resize(b.field_count_);
  return b;
}

void CompoundStatsBuilder::close_full_key() {
  distinct_full_keys_ = saturating_add(distinct_full_keys_, 1);
  for (Prefix& p : prefixes_) p.current = saturating_add(p.current, current_key_postings_);
  if (range_) {
    for (size_t i = 1; i < field_count_; ++i) {
      if (numeric_[i]) range_pairs_[i].emplace_back(*numeric_[i], current_key_postings_);
    }
  }
}

void CompoundStatsBuilder::close_prefix(size_t li) {
  Prefix& p = prefixes_[li];
  p.distinct = saturating_add(p.distinct, 1);
  p.max_postings = std::max(p.max_postings, p.current);
  if (!p.overflowed) {
    if (p.exact.size() < 4096) {
      p.exact.push_back({std::vector<uint8_t>(previous_->begin(), previous_->begin() + prefix_lens_[li]),
                         p.current});
    } else {
      p.overflowed = true;
      p.exact = {};
    }
  }
  p.current = 0;
}

Result<void> CompoundStatsBuilder::add_posting(std::span<const uint8_t> key) {
  total_postings_ = saturating_add(total_postings_, 1);
  if (previous_ && std::equal(key.begin(), key.end(), previous_->begin(), previous_->end())) {
    current_key_postings_ = saturating_add(current_key_postings_, 1);
    return {};
  }
  if (previous_ && std::lexicographical_compare(key.begin(), key.end(), previous_->begin(), previous_->end())) {
    return Err(EngineError::corrupt_record("compound stats input keys are not in sorted order"));
  }
  const auto fields = VS_TRY(decode_compound_sidecar_key(key, declaration_.target.fields));
  std::array<size_t, 8> lens{};
  std::array<std::optional<RangeKey>, 8> numeric{};
  for (size_t i = 0; i < fields.size() && i < 8; ++i) {
    lens[i] = static_cast<size_t>(fields[i].payload.data() + fields[i].payload.size() - key.data());
    if (range_ && i >= 1 && fields[i].cls == CompoundKeyClass::Numeric && fields[i].payload.size() == 24) {
      if (auto bad = validate_numeric_range_key(fields[i].payload)) {
        return Err(EngineError::corrupt_record(*bad));
      }
      RangeKey k;
      std::memcpy(k.data(), fields[i].payload.data(), 24);
      numeric[i] = k;
    }
  }
  if (previous_) {
    size_t f = 0;
    while (f < field_count_ && lens[f] == prefix_lens_[f] &&
           std::equal(key.begin(), key.begin() + lens[f], previous_->begin())) {
      ++f;
    }
    close_full_key();
    for (size_t l = f; l < field_count_; ++l) close_prefix(l);
  }
  previous_.emplace(key.begin(), key.end());
  current_key_postings_ = 1;
  prefix_lens_ = lens;
  numeric_ = numeric;
  return {};
}

CompoundIndexPlannerStats CompoundStatsBuilder::finish(DeclaredIndexRuntimeCoverageState coverage) && {
  if (previous_) {
    close_full_key();
    for (size_t l = 0; l < field_count_; ++l) close_prefix(l);
  }
  CompoundIndexPlannerStats s;
  s.index_id = declaration_.index_id;
  s.target = static_cast<PlannerStatsDeclaredIndexTarget>(declaration_.target.tag);
  s.target_label_id = declaration_.target.label_id;
  s.kind = static_cast<PlannerStatsDeclaredIndexKind>(declaration_.kind);
  s.field_fingerprint = index_declaration_fingerprint(declaration_);
  s.field_count = static_cast<uint16_t>(field_count_);
  s.total_postings = total_postings_;
  s.distinct_full_keys = distinct_full_keys_;
  for (size_t l = 0; l < field_count_; ++l) {
    Prefix& p = prefixes_[l];
    if (p.distinct == 0) continue;
    s.prefix_stats.push_back({static_cast<uint16_t>(l + 1), p.distinct, p.max_postings,
                              p.overflowed ? std::vector<CompoundExactPrefixStat>{} : std::move(p.exact)});
  }
  for (size_t i = 1; i < field_count_; ++i) {
    auto& pairs = range_pairs_[i];
    if (pairs.empty()) continue;
    std::sort(pairs.begin(), pairs.end());
    CompoundRangeStats r;
    r.equality_prefix_len = static_cast<uint16_t>(i);
    r.range_field_ordinal = static_cast<uint16_t>(i);
    for (const auto& [k, n] : pairs) r.total_numeric_entries = saturating_add(r.total_numeric_entries, n);
    r.min_key = pairs.front().first;
    r.max_key = pairs.back().first;
    const uint64_t t = r.total_numeric_entries;
    const uint64_t k = std::min<uint64_t>(t, 64);
    uint64_t running = 0, prev = 0;
    size_t at = 0;
    for (uint64_t j = 1; j <= k; ++j) {
      const uint64_t w = static_cast<uint64_t>((u128{j} * t + k - 1) / k);
      while (running < w && at < pairs.size()) running = saturating_add(running, pairs[at++].second);
      r.buckets.push_back({pairs[at == 0 ? 0 : at - 1].first, w - prev});
      prev = w;
    }
    s.range_stats.push_back(std::move(r));
  }
  s.coverage = coverage;
  return s;
}

}  // namespace velstrand
