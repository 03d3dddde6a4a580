/*
 * Creates the API client first and allocates the shared state only once that succeeds, so a
 * failure returns its error and no half-built state.
 */
#include "server/server_state.h"

namespace norvelta::server {

Result<std::shared_ptr<ServerState>> ServerState::with_runtime_version(base::RuntimeVersionState versions,
                                                                       const ApiClientSettings& settings) {
  auto api = ApiClient::create(std::move(versions), settings);
  if (!api) return fail(std::move(api.error()));
  return std::make_shared<ServerState>(std::move(*api));
}

}  // namespace norvelta::server
