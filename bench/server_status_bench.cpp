// Cloud client round trips.
//
//   server_status_bench <origin> <calls> <runs>
//     Times <calls> sequential `server_status` commands against the cloud
//     service at <origin>, dispatched through the command router exactly as
//     the page's calls are (task pool, then the blocking pool, then the
//     shared HTTP client), and the same number of direct ApiClient::health
//     calls. One warm-up round first. Prints the two medians in
//     milliseconds: "<router> <direct>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/command_table.h"
#include "app/router.h"
#include "base/env.h"
#include "base/runtime.h"
#include "server/server_state.h"
#include "support/environment.h"

using namespace norvelta;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <class Call>
double time_ms(int calls, Call call) {
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) call();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: server_status_bench <origin> <calls> <runs>\n");
    return 2;
  }
  const int calls = std::atoi(argv[2]);
  const int runs = std::atoi(argv[3]);
  static const base::MapEnvironment no_variables;
  server::ApiClientSettings settings;
  settings.origin = argv[1];
  settings.environment = &no_variables;
  auto state = server::ServerState::with_runtime_version({}, settings);
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().c_str());
    return 1;
  }

  base::Runtime runtime;
  auto states = std::make_shared<app::StateRegistry>();
  if (!states->manage(*state)) return 1;
  app::AppServices services;
  services.runtime = &runtime;
  app::Router router(std::move(services), states, app::command_table());

  bool failed = false;
  auto via_router = [&] {
    std::promise<app::CommandAnswer> answer;
    auto future = answer.get_future();
    router.dispatch("server_status", "{}", [&answer](app::CommandAnswer a) { answer.set_value(std::move(a)); });
    auto outcome = future.get();
    if (!outcome) {
      std::fprintf(stderr, "server_status failed: %s\n", outcome.error().c_str());
      failed = true;
    }
  };
  auto direct = [&] {
    auto outcome = (*state)->api.health();
    if (!outcome) failed = true;
  };

  time_ms(calls, via_router);
  time_ms(calls, direct);
  std::vector<double> router_times, direct_times;
  for (int r = 0; r < runs && !failed; ++r) {
    router_times.push_back(time_ms(calls, via_router));
    direct_times.push_back(time_ms(calls, direct));
  }
  if (failed) return 1;
  std::printf("%.2f %.2f\n", median(router_times), median(direct_times));
  return 0;
}
