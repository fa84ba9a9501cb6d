// Referenced parameter budgets: one explicit-stack walk per value, three
// checks with running totals.
#include "gql/bind/gql_param_limits.h"

#include <tuple>

#include <fmt/format.h>

namespace velstrand::gql {

namespace {

// Holds references to the name and the options, so one is built per parameter and used only while
// that parameter is measured. The totals come in by reference from the caller and so carry on from
// one parameter to the next.
struct Budget {
  const std::string& name;
  SourceSpan span;
  const GqlOptions& options;
  uint64_t bytes = 0;
  uint64_t items = 0;

  EngineError error(std::string expected, std::string message) const {
    return EngineError::gql_parameter(name, std::move(expected), std::move(message), span);
  }

  // One measured amount against a cap, alone and added to its running
  // total; `what` names the amount in the single-value message ("is {}
  // bytes", "contains {} items"), `total_what` the total's.
  Result<void> within(std::string_view option, uint64_t cap, std::string_view label, uint64_t n, uint64_t& total,
                      std::string_view what, std::string_view total_what) const {
    auto expected = [&] { return fmt::format("{} <= {}", option, cap); };
    // The amount is tested alone first, so that one oversized value is reported under its own
    // parameter and not as a total.
    if (n > cap) {
      return Err(error(expected(), fmt::format("parameter '${}' {} {}, exceeding {} of {}", name, label,
                                             fmt::format(fmt::runtime(what), n), option, cap)));
    }
    uint64_t sum = 0;
    // The overflow test catches a sum that wraps round to a small number. With a cap of 10 and a
    // total of 7, adding 3 passes at exactly 10 and adding 5 is refused at 12. The total changes
    // only on success.
    if (__builtin_add_overflow(total, n, &sum) || sum > cap) {
      return Err(error(expected(), fmt::format("referenced GQL parameters contain more than {}={} total {}", option,
                                             cap, total_what)));
    }
    total = sum;
    return {};
  }

  Result<void> text_bytes(std::string_view label, uint64_t n, uint64_t& total) const {
    return within("max_param_bytes", options.max_param_bytes, label, n, total, "is {} bytes",
                  "string/bytes/map-key bytes");
  }

  Result<void> item_count(std::string_view label, uint64_t n, uint64_t& total) const {
    return within("max_literal_items", options.max_literal_items, label, n, total, "contains {} items",
                  "list/map items");
  }

  Result<void> nesting(uint64_t depth) const {
    // The outermost list or map has depth 1. With a limit of 2, [[1]] passes and [[[1]]] is
    // refused at its third list. Scalars are not tested for depth.
    if (depth > options.max_ast_depth) {
      return Err(error(fmt::format("max_ast_depth <= {}", options.max_ast_depth),
                       fmt::format("parameter '${}' nested list/map depth exceeds max_ast_depth of {}", name,
                                   options.max_ast_depth)));
    }
    return {};
  }
};

}  // namespace

Result<void> check_gql_param_limits(const std::vector<std::string>& names, const GqlParamSpans& spans,
                                    const GqlParamMap& params, const GqlOptions& options) {
  uint64_t bytes = 0;
  uint64_t items = 0;
  // The values still to measure below the current parameter: lists and
  // maps only, so a scalar parameter needs no allocation.
  std::vector<std::pair<const PropValue*, uint64_t>> stack;
  for (const std::string& name : names) {
    auto s = spans.find(name);
    // A parameter without a recorded span is still checked; its errors then carry this fixed span.
    SourceSpan span = s != spans.end() ? s->second : SourceSpan{0, 0, 1, 1};
    auto it = params.find(name);
    if (it == params.end()) {
      return Err(EngineError::gql_missing_parameter(name, span));
    }
    Budget b{name, span, options};
    stack.clear();
    const PropValue* v = &it->second;
    uint64_t parent = 0;
    for (;;) {
      uint64_t depth = parent + 1;
      switch (v->tag()) {
        case PropTag::String:
          VS_TRY(b.text_bytes("string", v->as_string().size(), bytes));
          break;
        case PropTag::Bytes:
          VS_TRY(b.text_bytes("bytes", v->as_bytes().size(), bytes));
          break;
        case PropTag::Array: {
          VS_TRY(b.nesting(depth));
          const PropArray& a = v->as_array();
          // Counted before the elements are pushed, so a list over the cap never fills the stack.
          VS_TRY(b.item_count("list", a.size(), items));
          // Pushed last to first so that they are popped first to last, and the first offending
          // element is the one reported.
          for (size_t i = a.size(); i-- > 0;) stack.emplace_back(&a[i], depth);
          break;
        }
        case PropTag::Map: {
          VS_TRY(b.nesting(depth));
          const PropMap& m = v->as_map();
          VS_TRY(b.item_count("map", m.size(), items));
          for (const auto& [key, value] : m) {
            // Keys count towards the same byte total as strings and bytes. All keys of a map are
            // charged before any of its values is measured.
            VS_TRY(b.text_bytes("map key", key.size(), bytes));
            stack.emplace_back(&value, depth);
          }
          break;
        }
        default:
          break;
      }
      // A scalar parameter ends here in its first round, having pushed nothing.
      if (stack.empty()) break;
      std::tie(v, parent) = stack.back();
      stack.pop_back();
    }
  }
  return {};
}

}  // namespace velstrand::gql
