// The native pipeline cursor of one page's last row, for
//
//   MATCH (a:Person) RETURN a.city AS city, a AS person ORDER BY city
//
// whose terminal rows hold city, person and the hidden cursor key:
//
//   BM_PipelineCursor/0: encode_pipeline_cursor of the last row's sort key
//   and logical row key (µs);
//   /1: decode_native_pipeline_cursor of that text and
//   validate_pipeline_cursor_keys against the compiled pipeline, as a
//   resumed page runs them before any stage (µs).
#include <benchmark/benchmark.h>

#include "query/exec/page/pipeline_cursor.h"
#include "query/plan/pipeline_compile.h"
#include "query/plan/pipeline_schema.h"

using namespace velstrand;
using namespace velstrand::query;

namespace {

using E = GraphExpr;

GraphPipelineQuery city_pipeline() {
  GraphPipelineMatchStage m;
  GraphNodePattern a;
  a.alias = "a";
  a.label_filter = NodeLabelFilter{{"Person"}, NodeLabelFilterMode::Any};
  m.nodes.push_back(std::move(a));
  GraphProjectStage r;
  r.items = GraphReturn::of_items({GraphProjectItem{E::property("a", "city"), std::string("city"), {}},
                                   GraphProjectItem{E::binding("a"), std::string("person"), {}}});
  r.order_by.push_back({E::binding("city"), GraphOrderDirection::Asc});
  GraphPipelineQuery q;
  q.page.limit = 100;
  q.stages.push_back(GraphPipelineStage{std::move(m)});
  q.stages.push_back(GraphPipelineStage{std::move(r)});
  return q;
}

// The cursor of a row whose city is a 20-byte text and whose node is 123456.
GraphPipelineCursor last_row_cursor(const CompiledGraphPipeline& c) {
  GraphPipelineCursor cursor;
  cursor.fingerprints = c.fingerprints();
  cursor.effective_at_epoch = 1767000000000;
  cursor.rows_emitted_after_skip = 300;
  const CursorSortAtom city = CursorSortAtom::string("a city of twenty b..");
  cursor.sort_key.push_back(city);
  for (const GraphBindingSlot& s : c.output_schema.slots) {
    if (!s.alias && s.label == kPipelineCursorKeyLabel) {
      cursor.logical_row_key.push_back(pipeline_order_atom(299));
    } else {
      cursor.logical_row_key.push_back(s.kind == GraphBindingKind::Node ? CursorSortAtom::node_id(123456) : city);
    }
  }
  return cursor;
}

void BM_PipelineCursor(benchmark::State& state) {
  auto compiled = compile_graph_pipeline(city_pipeline(), {}, 0);
  if (!compiled) {
    state.SkipWithError(compiled.error().message().c_str());
    return;
  }
  const GraphPipelineCursor cursor = last_row_cursor(*compiled);
  const uint64_t max_bytes = compiled->options.max_cursor_bytes;
  const std::string text = encode_pipeline_cursor(cursor, max_bytes).value();
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(encode_pipeline_cursor(cursor, max_bytes));
      continue;
    }
    auto decoded = decode_native_pipeline_cursor(text, max_bytes);
    if (!decoded || !validate_pipeline_cursor_keys(*compiled, *decoded)) {
      state.SkipWithError("the cursor was refused");
      break;
    }
    benchmark::DoNotOptimize(decoded);
  }
  state.counters["text_bytes"] = static_cast<double>(text.size());
}

}  // namespace

BENCHMARK(BM_PipelineCursor)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
