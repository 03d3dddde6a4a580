#pragma once
// The requests of a full sync run, made ahead of the installs that use
// them.
//
// While the run installs one batch of a page, the pipeline already asks for
// what comes next: the page's next batch of packages or, once the page's
// last batch is handed out, the next page with its first batch. Those
// requests change nothing on disk, and the run receives what they bring in
// the order a run without them would have asked for it.
//
// The pipeline owns the page it hands out and every request in flight (at
// most one batch and one page), which read that page. A run that ends
// early just drops the pipeline: requests that no helper has started yet
// are dropped, the others are waited for and their answers discarded.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/parallel.h"
#include "sync/sync_feed.h"

namespace norvelta::sync {

class SyncPipeline {
 public:
  // `api` and `token` outlive the pipeline. No page after the `max_pages`th
  // opened is asked for.
  SyncPipeline(const server::ApiClient& api, std::string_view token, std::size_t max_pages);
  SyncPipeline(const SyncPipeline&) = delete;
  SyncPipeline& operator=(const SyncPipeline&) = delete;

  // Plans the page at `cursor` and makes it the current one.
  const PagePlan& open(const std::string& cursor);
  // Makes the page after the current one (at its next cursor) the current
  // one: the page asked for ahead, or, when none was, planned now.
  const PagePlan& open_next();
  // How many pages were opened.
  std::size_t opened() const { return opened_; }

  // The current page's next batch of packages, in the order of its wanted
  // skills, or nullopt after the last one. A batch that ends with an error
  // is the last. Handing out a batch asks for what comes after it: the
  // page's next batch, or the next page once this batch ends the page.
  std::optional<FetchedBatch> next_batch();

 private:
  void took(PagePlan plan);
  void ask_for_next_page();

  const server::ApiClient& api_;
  std::string_view token_;
  const std::size_t max_pages_;
  std::size_t opened_ = 0;
  // Declared before the requests, so that they go first: a batch in flight
  // reads the page's wanted skills.
  PagePlan plan_;
  base::Ahead<FetchedBatch> batch_ahead_;
  base::Ahead<PagePlan> page_ahead_;
};

}  // namespace norvelta::sync
