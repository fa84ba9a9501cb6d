// The one read of the published view a node or edge query entry makes:
// the index-health observations of the read are reported to the engine
// after the read is released, on success only. The entries of both kinds
// run the same way: the query's page under the read, then its shape.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/indexes/index_health_report.h"
#include "util/result.h"

namespace velstrand::query {

// `body(view, reports)` runs under the read guard and leaves the read's
// observations in `reports`.
template <typename Out, typename Body>
Result<Out> run_reported_read(DatabaseEngine& engine, const Body& body) {
  std::vector<IndexHealthReport> reports;
  Out out;
  {
    ReadGuard guard = VS_TRY(begin_read(engine));
    out = VS_TRY(body(guard.view(), reports));
  }
  for (IndexHealthReport& r : reports) report_index_health(engine, std::move(r));
  return out;
}

// `page(view)` runs the query and returns its page, whose `index_health`
// is reported; `finish(view, page)` shapes the entry's result, still under
// the read.
template <typename Out, typename Page, typename Finish>
Result<Out> run_query_page(DatabaseEngine& engine, const Page& page, const Finish& finish) {
  return run_reported_read<Out>(engine, [&](const ReadView& view, std::vector<IndexHealthReport>& reports) -> Result<Out> {
    auto result = VS_TRY(page(view));
    reports = std::move(result.index_health);
    return finish(view, std::move(result));
  });
}

// The entries' results of a page: its ids, or the view of each of its
// records (`view_of(view, record)`), with the cursor after them.
template <typename IdPage, typename Page>
Result<IdPage> id_page_of(const ReadView&, Page page) {
  return IdPage{std::move(page.ids), page.next_after};
}

template <typename ViewPage, typename Records, typename ViewOf>
Result<ViewPage> view_page_of(Records& records, const std::optional<uint64_t>& next_after, const ViewOf& view_of) {
  ViewPage out;
  out.views.reserve(records.size());
  for (auto& r : records) out.views.push_back(VS_TRY(view_of(std::move(r))));
  out.next_cursor = next_after;
  return out;
}

}  // namespace velstrand::query
