// The roads of an upsert request, one input or a batch, shared by nodes and
// edges: a kind names its steps, these put the ids into the reply and hand
// an encoded batch's inputs over with its plan.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/coordinator/core_write_request.h"
#include "engine/write/write_planner.h"
#include "util/result.h"

namespace velstrand::upsert_roads {

template <class>
struct MemberOf;
template <class C, class M>
struct MemberOf<M C::*> {
  using Class = C;
  using Type = M;
};

// A kind's steps: the batch request's input vector (`Inputs`), the plans of
// read-only and of consumable plain inputs, the plan of an encoded batch
// (nullopt when it must be planned plainly), the step that puts the encoded
// props back into the inputs, and the WritePlan member that keeps an
// encoded plan's inputs.
template <auto Inputs, auto PlanReadOnly, auto PlanConsuming, auto PlanEncoded, auto Restore, auto Spent>
struct Kind {
  using Batch = typename MemberOf<decltype(Inputs)>::Class;
  using Input = typename MemberOf<decltype(Inputs)>::Type::value_type;
  using Id = uint64_t;
  static auto& inputs(auto& batch) { return batch.*Inputs; }
  static Result<WritePlan> plan(PlanningRuntime& rt, std::span<const Input> in, std::vector<Id>& ids) {
    return PlanReadOnly(rt, in, ids);
  }
  static Result<WritePlan> plan(PlanningRuntime& rt, std::span<Input> in, std::vector<Id>& ids) {
    return PlanConsuming(rt, in, ids);
  }
  static constexpr auto plan_encoded = PlanEncoded;
  static constexpr auto restore = Restore;
  static constexpr auto spent = Spent;
};

template <class Kind>
Result<WritePlan> plan_one(PlanningRuntime& rt, const typename Kind::Input& input) {
  std::vector<typename Kind::Id> ids;
  WritePlan plan = VS_TRY(Kind::plan(rt, std::span<const typename Kind::Input>(&input, 1), ids));
  plan.reply = reply::IdReply{ids.at(0)};
  return plan;
}

template <class Kind>
Result<WritePlan> plan_batch(PlanningRuntime& rt, typename Kind::Batch&& r) {
  std::vector<typename Kind::Id> ids;
  auto& inputs = Kind::inputs(r);
  if (!r.encoded.empty()) {
    std::optional<WritePlan> encoded = VS_TRY(Kind::plan_encoded(rt, inputs, r.encoded, ids));
    if (encoded) {
      // The plan's keys and props point into its own bytes: the inputs go
      // with it, for the caller to free (see execute_planned_write).
      (*encoded).*Kind::spent = std::move(inputs);
      encoded->reply = reply::IdsReply{std::move(ids)};
      return std::move(*encoded);
    }
    Kind::restore(inputs, r.encoded);
  }
  WritePlan plan = VS_TRY(Kind::plan(rt, std::span<typename Kind::Input>(inputs), ids));
  plan.reply = reply::IdsReply{std::move(ids)};
  return plan;
}

template <class Kind>
Result<WritePlan> plan_batch(PlanningRuntime& rt, const typename Kind::Batch& r) {
  if (!r.encoded.empty()) {
    // The inputs' props (and a node's labels) are in the encoded batch; a
    // copy gets them back.
    typename Kind::Batch copy{Kind::inputs(r), {}};
    Kind::restore(Kind::inputs(copy), r.encoded);
    return plan_batch<Kind>(rt, std::move(copy));
  }
  std::vector<typename Kind::Id> ids;
  WritePlan plan = VS_TRY(Kind::plan(rt, std::span<const typename Kind::Input>(Kind::inputs(r)), ids));
  plan.reply = reply::IdsReply{std::move(ids)};
  return plan;
}

}  // namespace velstrand::upsert_roads
