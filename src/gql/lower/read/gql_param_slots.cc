// The parameter-use log of the calling thread, and the binding of a kept
// read to a call's values: every referenced value a choice hung on compared
// in its stored form (so that 1, 1.0 and -0.0 stay apart, as they would in
// a new lowering), every key slot's node key and explain note rewritten.
#include "gql/lower/read/gql_param_slots.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/prop_codec.h"
#include "query/requests/graph_debug_text.h"

namespace velstrand::gql {

namespace {

thread_local GqlParamUses* t_param_uses = nullptr;

bool same_stored_value(const PropValue& a, const PropValue& b) {
  if (a.tag() != b.tag()) return false;
  if (a.tag() == PropTag::String) return a.as_string() == b.as_string();
  Bytes x;
  Bytes y;
  return encode_prop_value_msgpack(a, x) && encode_prop_value_msgpack(b, y) && x == y;
}

std::string key_note_text(std::string_view alias, std::string_view key) {
  return fmt::format("elementKey({}) = {}", alias, query::graph_debug_quoted(key));
}

struct KeyRebind {
  std::string_view alias;
  const std::string* from;
  const std::string* to;
};

// Each request of a pipeline that holds a copy of the values: the pipeline
// and its UNION branches. A branch holds no UNION of its own but inside a
// CALL body, which no bound pipeline has; the request depth cap bounds the
// recursion besides.
template <typename Fn>
void for_each_values_holder(query::GraphPipelineQuery& q, const Fn& fn) {
  fn(q);
  for (query::GraphPipelineStage& stage : q.stages) {
    if (auto* u = std::get_if<query::GraphUnionStage>(&stage.v)) {
      for (query::GraphPipelineQuery& b : u->branches) for_each_values_holder(b, fn);
    }
  }
}

// Each node pattern of the bound request.
template <typename Fn>
void for_each_node_pattern(GqlGraphRowBinding& b, const Fn& fn) {
  if (!b.pipeline) {
    for (query::GraphNodePattern& n : b.query.nodes) fn(n);
    return;
  }
  for_each_values_holder(*b.pipeline, [&](query::GraphPipelineQuery& q) {
    for (query::GraphPipelineStage& stage : q.stages) {
      if (auto* m = std::get_if<query::GraphPipelineMatchStage>(&stage.v)) {
        for (query::GraphNodePattern& n : m->nodes) fn(n);
      }
    }
  });
}

// Whether every key of the request equal to a slot's old text is one of
// the slots (two slots of one parameter may share one key): a key written
// as a literal, or taken from another parameter of the same old value,
// must keep its text. Two slots of one alias and one old text take one new
// text.
bool slots_are_whole(GqlGraphRowBinding& b, const std::vector<KeyRebind>& rebinds) {
  for (const KeyRebind& r : rebinds) {
    size_t slots = 0;
    for (const KeyRebind& o : rebinds) {
      if (o.alias != r.alias || *o.from != *r.from) continue;
      if (*o.to != *r.to) return false;
      ++slots;
    }
    size_t keys = 0;
    for_each_node_pattern(b, [&](const query::GraphNodePattern& n) {
      if (n.alias != r.alias) return;
      for (const query::NodeKeyQuery& k : n.keys) keys += k.key == *r.from ? 1 : 0;
    });
    if (keys > slots) return false;
  }
  return true;
}

// The slot `r` of `rebinds` that `key` of node `alias` is; null when none.
const KeyRebind* slot_of(const std::vector<KeyRebind>& rebinds, std::string_view alias, std::string_view key) {
  for (const KeyRebind& r : rebinds) {
    if (r.alias == alias && *r.from == key) return &r;
  }
  return nullptr;
}

// Every key slot and its explain note at once, each from its old text to
// its new one (one slot's new text may be another's old).
void rebind_key_slots(GqlGraphRowBinding& b, const std::vector<KeyRebind>& rebinds) {
  if (rebinds.empty()) return;
  for_each_node_pattern(b, [&](query::GraphNodePattern& n) {
    for (query::NodeKeyQuery& k : n.keys) {
      if (const KeyRebind* r = slot_of(rebinds, n.alias, k.key)) k.key = *r->to;
    }
  });
  for (GqlPushdownNote& note : b.pushdown_notes) {
    if (note.on_edge) continue;
    for (const KeyRebind& r : rebinds) {
      if (note.alias == r.alias && note.text == key_note_text(r.alias, *r.from)) {
        note.text = key_note_text(r.alias, *r.to);
        break;
      }
    }
  }
}

// The kept request with the call's values in each copy of them.
GqlGraphRowBinding bound_request(const GqlKeptRead& kept, const GqlParamMap& params) {
  GqlGraphRowBinding b;
  b.pushdown_notes = kept.read.pushdown_notes;
  if (const auto* rows = std::get_if<GqlReadTarget::GraphRows>(&kept.read.target.v)) {
    b.query = rows->query;
    b.query.params = params;
    return b;
  }
  b.pipeline = std::get<GqlReadTarget::Pipeline>(kept.read.target.v).query;
  for_each_values_holder(*b.pipeline, [&](query::GraphPipelineQuery& q) { q.params = params; });
  return b;
}

}  // namespace

GqlParamUseLog::GqlParamUseLog(GqlParamUses& uses) : outer_(t_param_uses) { t_param_uses = &uses; }

GqlParamUseLog::~GqlParamUseLog() { t_param_uses = outer_; }

void note_gql_param_by_value(std::string_view name) {
  if (t_param_uses == nullptr) return;
  auto it = t_param_uses->params.find(name);
  if (it == t_param_uses->params.end()) it = t_param_uses->params.emplace(std::string(name), GqlParamUse{}).first;
  ++it->second.by_value;
}

void note_gql_param_as_key(std::string_view name, std::string_view alias) {
  if (t_param_uses == nullptr) return;
  auto it = t_param_uses->params.find(name);
  if (it == t_param_uses->params.end() || it->second.by_value == 0) return;
  --it->second.by_value;
  it->second.key_aliases.emplace_back(alias);
}

void note_gql_nested_body() {
  if (t_param_uses != nullptr) t_param_uses->nested_bodies = true;
}

GqlBoundRead bind_gql_kept_read(const GqlKeptRead& kept, const GqlParamMap& params) {
  // A nested body holds its own copy of the values inside an expression:
  // such a pipeline is kept for the values it was lowered with alone.
  const bool slots =
      std::holds_alternative<GqlReadTarget::GraphRows>(kept.read.target.v) || !kept.uses.nested_bodies;
  std::vector<KeyRebind> rebinds;
  bool same = true;
  for (const std::string& name : kept.read.analyzed.referenced_params) {
    auto now = params.find(name);
    auto then = kept.values.find(name);
    if (now == params.end() || then == kept.values.end()) return {};
    if (same_stored_value(now->second, then->second)) continue;
    // A new list or map may nest past the request's depth cap where the
    // old value did not: lowering checks that again.
    if (now->second.tag() == PropTag::Array || now->second.tag() == PropTag::Map) return {};
    if (!slots) return {};
    same = false;
    auto use = kept.uses.params.find(name);
    if (use == kept.uses.params.end()) continue;
    if (use->second.by_value > 0) return {};
    if (use->second.key_aliases.empty()) continue;
    if (now->second.tag() != PropTag::String || now->second.as_string().empty()) return {};
    for (const std::string& alias : use->second.key_aliases) {
      rebinds.push_back(KeyRebind{alias, &then->second.as_string(), &now->second.as_string()});
    }
  }
  GqlBoundRead out;
  out.same = same;
  if (same) return out;
  GqlGraphRowBinding b = bound_request(kept, params);
  if (!slots_are_whole(b, rebinds)) return {};
  rebind_key_slots(b, rebinds);
  out.bound = std::move(b);
  return out;
}

}  // namespace velstrand::gql
