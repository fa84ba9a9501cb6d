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

// The key of node `alias` and its explain note: `from` becomes `to`.
void rebind_key_slot(GqlGraphRowBinding& b, std::string_view alias, const std::string& from, const std::string& to) {
  for (query::GraphNodePattern& n : b.query.nodes) {
    if (n.alias != alias) continue;
    for (query::NodeKeyQuery& k : n.keys) {
      if (k.key == from) k.key = to;
    }
  }
  const std::string old_note = key_note_text(alias, from);
  for (GqlPushdownNote& note : b.pushdown_notes) {
    if (!note.on_edge && note.alias == alias && note.text == old_note) note.text = key_note_text(alias, to);
  }
}

}  // namespace

GqlParamUseLog::GqlParamUseLog(GqlParamUses& uses) : outer_(t_param_uses) { t_param_uses = &uses; }

GqlParamUseLog::~GqlParamUseLog() { t_param_uses = outer_; }

void note_gql_param_by_value(std::string_view name) {
  if (t_param_uses == nullptr) return;
  auto it = t_param_uses->find(name);
  if (it == t_param_uses->end()) it = t_param_uses->emplace(std::string(name), GqlParamUse{}).first;
  ++it->second.by_value;
}

void note_gql_param_as_key(std::string_view name, std::string_view alias) {
  if (t_param_uses == nullptr) return;
  auto it = t_param_uses->find(name);
  if (it == t_param_uses->end() || it->second.by_value == 0) return;
  --it->second.by_value;
  it->second.key_aliases.emplace_back(alias);
}

GqlBoundRead bind_gql_kept_read(const GqlKeptRead& kept, const GqlParamMap& params) {
  // A pipeline hands its parameters down into every nested request: it is
  // kept for the values it was lowered with alone.
  const bool slots = std::holds_alternative<GqlReadTarget::GraphRows>(kept.read.target.v);
  struct Rebind {
    std::string_view alias;
    const std::string* from;
    const std::string* to;
  };
  std::vector<Rebind> rebinds;
  bool same = true;
  for (const std::string& name : kept.read.analyzed.referenced_params) {
    auto now = params.find(name);
    auto then = kept.values.find(name);
    if (now == params.end() || then == kept.values.end()) return {};
    if (same_stored_value(now->second, then->second)) continue;
    // A new list or map may nest past the request's depth cap where the
    // old value did not: lowering checks that again.
    if (now->second.tag() == PropTag::Array || now->second.tag() == PropTag::Map) return {};
    same = false;
    auto use = kept.uses.find(name);
    if (use == kept.uses.end()) {
      if (!slots) return {};
      continue;
    }
    if (use->second.by_value > 0 || !slots) return {};
    if (use->second.key_aliases.empty()) continue;
    if (now->second.tag() != PropTag::String || now->second.as_string().empty()) return {};
    for (const std::string& alias : use->second.key_aliases) {
      rebinds.push_back(Rebind{alias, &then->second.as_string(), &now->second.as_string()});
    }
  }
  GqlBoundRead out;
  out.same = same;
  if (same) return out;
  out.bound = GqlGraphRowBinding{std::get<GqlReadTarget::GraphRows>(kept.read.target.v).query,
                                 kept.read.pushdown_notes};
  out.bound->query.params = params;
  for (const Rebind& r : rebinds) rebind_key_slot(*out.bound, r.alias, *r.from, *r.to);
  return out;
}

}  // namespace velstrand::gql
