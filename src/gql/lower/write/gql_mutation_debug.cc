// The debug text of a mutation plan: one line per section, names and slot
// numbers only (no spans), so that a test states a whole plan in a few
// lines.
#include <fmt/format.h>

#include "gql/lower/write/gql_mutation_plan.h"
#include "query/requests/graph_debug_text.h"

namespace velstrand::gql {

namespace {

// Writes a map from property key to slot number. std::map iterates in ascending key order, so the
// text does not depend on the order in which keys were inserted: name in slot 0 and age in slot 1
// give "{age=1,name=0}". An empty map gives "{}".
std::string slot_map(const std::map<std::string, uint64_t>& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, slot] : m) {
    out += fmt::format("{}{}={}", first ? "" : ",", key, slot);
    first = false;
  }
  return out + "}";
}

// Picks the form by the type held in the variant. The last branch takes what the first three
// leave, the label item, which has neither slot nor kind to show, as in "(label n:Person)".
std::string set_item_text(const GqlWriteOp::SetItem& item) {
  return std::visit(
      [](const auto& i) -> std::string {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, GqlWriteOp::SetItem::Property>) {
          return fmt::format("(prop {}.{}={} {})", i.alias, i.key, i.slot, gql_alias_kind_name(i.kind));
        } else if constexpr (std::is_same_v<T, GqlWriteOp::SetItem::Metadata>) {
          return fmt::format("(meta {}({})={} {})", i.function, i.alias, i.slot,
                             gql_alias_kind_name(i.kind));
        } else if constexpr (std::is_same_v<T, GqlWriteOp::SetItem::MergeMap>) {
          return fmt::format("(merge-map {}+={} {})", i.alias, i.slot, gql_alias_kind_name(i.kind));
        } else {
          return fmt::format("(label {}:{})", i.alias, i.label);
        }
      },
      item.v);
}

// Shared by the SET clause and by both MERGE action lists, which differ in `head` alone. Items
// keep their order, and an empty list still closes properly, as "(set)".
std::string set_items_text(std::string_view head, const std::vector<GqlWriteOp::SetItem>& items) {
  std::string out = fmt::format("({}", head);
  for (const auto& item : items) out += fmt::format(" {}", set_item_text(item));
  return out + ")";
}

std::string op_text(const GqlWriteOp& op) {
  return std::visit(
      [](const auto& o) -> std::string {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, GqlWriteOp::Create>) {
          std::string out = "(create";
          for (const auto& p : o.patterns) {
            out += " (pattern";
            for (const auto& n : p.nodes) {
              // A reference to a bound node prints its alias and nothing else. The `continue`
              // keeps it out of the label and property text below, which belongs to new nodes.
              if (!n.create) {
                out += fmt::format(" (ref {})", n.alias);
                continue;
              }
              out += fmt::format(" (node {}", n.alias);
              for (const std::string& l : n.labels) out += " :" + l;
              out += fmt::format(" {})", slot_map(n.properties));
            }
            // Relationships follow all nodes of the pattern and name their ends by alias, so the
            // arrow reads from start to end whichever way it was written.
            for (const auto& r : p.relationships) {
              // The space before the optional alias travels with the alias, so an unnamed
              // relationship leaves no double space: "(rel a->b :KNOWS r {since=3})" against "(rel
              // a->b :KNOWS {})".
              out += fmt::format(" (rel {}->{} :{}{} {})", r.from_alias, r.to_alias, r.label,
                                 r.alias ? " " + *r.alias : std::string(), slot_map(r.properties));
            }
            out += ")";
          }
          return out + ")";
        } else if constexpr (std::is_same_v<T, GqlWriteOp::Merge>) {
          // Both target forms leave their parenthesis open, because the actions are appended
          // inside it before the closing one is added at the end.
          std::string out;
          if (const auto* n = std::get_if<GqlWriteOp::MergeNode>(&o.target)) {
            out = fmt::format("(merge-node {} :{} key={}", n->alias, n->label, n->identity_slot);
          } else {
            const auto& r = std::get<GqlWriteOp::MergeRelationship>(o.target);
            out = fmt::format("(merge-rel {} {}->{} :{}", r.alias, r.from_alias, r.to_alias, r.label);
          }
          // An empty action list is left out altogether, so a MERGE without actions reads
          // "(merge-node n :Person key=0)".
          if (!o.on_create.empty()) out += fmt::format(" {}", set_items_text("on-create", o.on_create));
          if (!o.on_match.empty()) out += fmt::format(" {}", set_items_text("on-match", o.on_match));
          return out + ")";
        } else if constexpr (std::is_same_v<T, GqlWriteOp::Set>) {
          return set_items_text("set", o.items);
        } else if constexpr (std::is_same_v<T, GqlWriteOp::Remove>) {
          std::string out = "(remove";
          for (const auto& item : o.items) {
            if (const auto* p = std::get_if<GqlWriteOp::RemoveItem::Property>(&item.v)) {
              out += fmt::format(" (prop {}.{} {})", p->alias, p->key, gql_alias_kind_name(p->kind));
            } else {
              // std::get throws if the item holds something other than a Label, so a new kind of
              // remove item needs its own branch before this one.
              const auto& l = std::get<GqlWriteOp::RemoveItem::Label>(item.v);
              out += fmt::format(" (label {}:{})", l.alias, l.label);
            }
          }
          return out + ")";
        } else {
          std::string out = o.detach ? "(detach-delete" : "(delete";
          for (const auto& t : o.targets) out += fmt::format(" {}:{}", t.alias, gql_alias_kind_name(t.kind));
          return out + ")";
        }
      },
      op.v);
}

}  // namespace

// Section heads are written even when their section is empty, so a plan has the same sections
// whatever it contains. A plan fresh from lower_gql_mutation, whose executable half is still
// empty, shows bare heads for ops, slots, graph and hidden, and "none" for the read.
std::string gql_mutation_plan_debug_text(const GqlMutationPlan& plan) {
  std::string out = "aliases:";
  for (const std::string& a : plan.aliases) out += " " + a;
  out += "\nbindings:";
  // The aliases section gives the order of binding; this one adds what each name stands for, as
  // name=kind/origin, with "/optional" appended for a binding marked optional.
  for (const auto& [name, b] : plan.bindings) {
    out += fmt::format(" {}={}/{}{}", name, gql_alias_kind_name(b.kind), gql_alias_origin_name(b.origin),
                       b.optional ? "/optional" : "");
  }
  out += "\nops:";
  for (const GqlWriteOp& op : plan.write_ops) out += fmt::format(" {}", op_text(op));
  out += "\nslots:";
  for (const GqlExpressionSlot& s : plan.expressions) {
    // The syntax tree is looked up by slot number, not by position in the loop, and without a
    // bounds check: expression_sources must have an entry for each number used in `expressions`.
    // The trailing "!" marks a write-bound slot.
    out += fmt::format(" {}={}{}", s.number, gql_expr_debug_text(plan.expression_sources[s.number]), s.write_bound ? "!" : "");
  }
  out += "\ngraph:";
  // The same slots again, now in lowered form, so that a slot's source and its lowering can be
  // compared by number.
  for (const GqlExpressionSlot& s : plan.expressions) {
    out += fmt::format(" {}={}", s.number, graph_debug_text(s.lowered));
  }
  out += "\nhidden:";
  if (plan.read_target) {
    for (const GqlHiddenColumn& c : plan.read_target->hidden_columns) {
      // Column groups are flattened, so the two columns of a path's ids appear as two separate
      // names.
      for (const std::string& name : c.columns) out += " " + name;
    }
  }
  out += "\nread: ";
  if (plan.read_target) {
    const GqlLoweredRead& lowered = *plan.read_target->lowered;
    // The query is wrapped in a temporary statement because the printer is called with a
    // statement. The plan is const here, so its own query stays as it was.
    GqlStatement s;
    s.body = lowered.analyzed.query;
    bool rows = std::holds_alternative<GqlReadTarget::GraphRows>(lowered.target.v);
    out += fmt::format("rows<={} {} {}", plan.read_target->max_rows, rows ? "graph-rows" : "pipeline",
                       gql_debug_text(s));
  } else {
    out += "none";
  }
  out += "\nwarnings:";
  for (const std::string& w : plan.warnings) out += " " + w;
  out += "\nreturn: ";
  if (std::holds_alternative<GqlMutationReturn::None>(plan.return_columns.v)) {
    out += "none";
  } else {
    // Star or items names the form of the tail; the column names that follow come from
    // result_columns in both cases, so a star shows what it expanded to.
    out += std::holds_alternative<GqlMutationReturn::Star>(plan.return_columns.v) ? "star" : "items";
    for (const std::string& c : plan.result_columns) out += " " + c;
  }
  out += "\nparams:";
  for (const std::string& p : plan.parameter_names) out += " " + p;
  return out;
}

}  // namespace velstrand::gql
