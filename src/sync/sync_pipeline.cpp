#include "sync/sync_pipeline.h"

#include <utility>

namespace norvelta::sync {

SyncPipeline::SyncPipeline(const server::ApiClient& api, std::string_view token, std::size_t max_pages)
    : api_(api), token_(token), max_pages_(max_pages) {}

const PagePlan& SyncPipeline::open(const std::string& cursor) {
  took(plan_page(api_, token_, cursor));
  return plan_;
}

const PagePlan& SyncPipeline::open_next() {
  took(page_ahead_.valid() ? page_ahead_.get() : plan_page(api_, token_, plan_.page.next_cursor));
  return plan_;
}

void SyncPipeline::took(PagePlan plan) {
  // The previous page's batches were all handed out, so none is in flight;
  // should one be, it is settled before the page it reads goes.
  batch_ahead_ = base::Ahead<FetchedBatch>();
  plan_ = std::move(plan);
  ++opened_;
  // A page that wants no package has no batch to wait for: the next page
  // is asked for at once.
  if (!plan_.error && !plan_.page.changes.empty() && plan_.wanted.empty()) ask_for_next_page();
}

std::optional<FetchedBatch> SyncPipeline::next_batch() {
  std::optional<FetchedBatch> batch;
  if (plan_.first) {
    batch = std::move(plan_.first);
    plan_.first.reset();
  } else if (batch_ahead_.valid()) {
    batch = batch_ahead_.get();
  }
  if (!batch || batch->error) return batch;
  const std::size_t after = batch->first + batch->packages.size();
  if (after < plan_.wanted.size()) {
    batch_ahead_ = base::Ahead<FetchedBatch>([&api = api_, token = token_, &wanted = plan_.wanted, after] {
      return fetch_batch(api, token, wanted, after);
    });
  } else {
    ask_for_next_page();
  }
  return batch;
}

// Only a page that can be applied to its end leads to another.
void SyncPipeline::ask_for_next_page() {
  if (plan_.stop || opened_ >= max_pages_) return;
  page_ahead_ = base::Ahead<PagePlan>(
      [&api = api_, token = token_, cursor = plan_.page.next_cursor] { return plan_page(api, token, cursor); });
}

}  // namespace norvelta::sync
