// libFuzzer target for the strict JSON readers of the cloud service's
// records. Every record type reads the same input. Property: a record that
// reads writes to a text that reads to a record writing the same text, so
// nothing the reader accepted is lost or changed on its way back out; the
// message read from an error body is UTF-8 of at most 256 characters.
// Build and run: see tools/fuzz/README.md.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "server/cloud_records.h"
#include "server/records.h"
#include "server/responses.h"
#include "server/sync_records.h"

namespace json = norvelta::base::json;
namespace server = norvelta::server;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

template <class T>
void round_trip(std::string_view input) {
  auto record = json::read<T>(input);
  if (!record) return;
  std::string text = json::write(*record);
  auto again = json::read<T>(text);
  check(again.has_value());
  check(json::write(*again) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  round_trip<server::RemotePackage>(input);
  round_trip<server::PackageDownload>(input);
  round_trip<server::StoredDownload>(input);
  round_trip<server::ServerStatus>(input);
  round_trip<server::UserProfile>(input);
  round_trip<server::MarketResponse>(input);
  round_trip<server::CatalogResponse>(input);
  round_trip<server::TeamSummary>(input);
  round_trip<server::TeamsResponse>(input);
  round_trip<server::TeamMembersResponse>(input);
  round_trip<server::TeamInvite>(input);
  round_trip<server::TeamInviteAcceptance>(input);
  round_trip<server::TeamSkill>(input);
  round_trip<server::TeamSkillsResponse>(input);
  round_trip<server::SyncedSkillsResponse>(input);
  round_trip<server::ChangeSet>(input);
  round_trip<server::SyncResult>(input);
  round_trip<server::BatchTransferResult>(input);
  // The named readers agree with the generic one.
  check(server::read_user_profile(input).has_value() == json::read<server::UserProfile>(input).has_value());
  check(server::read_change_set(input).has_value() == json::read<server::ChangeSet>(input).has_value());
  if (auto message = server::server_error_message(input)) {
    check(norvelta::base::is_valid_utf8(*message));
    std::size_t characters = 0;
    for (unsigned char c : *message) characters += (c & 0xC0) != 0x80;
    check(characters <= 256);
  }
  return 0;
}
