// Reading and writing the market, catalog, team and sync records: what the
// service may send, what makes a whole answer unreadable, and the exact
// text handed on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "server/cloud_records.h"
#include "server/sync_records.h"

namespace norvelta::server {
namespace {

// Reads the body as Record and writes the result straight back, so one string comparison covers
// both directions: skipped members vanish and the key order becomes the writer's, not the input's.
// A refused body gives "(invalid)", which is not JSON and so can't be mistaken for a written
// record.
template <class Record>
std::string round_trip(std::string_view body) {
  auto record = base::json::read<Record>(body);
  return record ? base::json::write(*record) : "(invalid)";
}

struct Row {
  std::string body;
  std::string written;  // "(invalid)" when the whole answer is refused
};

// Compares whole texts, so key order, spacing and explicit nulls all count. A failing row doesn't
// stop the rest, and the body is printed because rows carry no label.
template <class Record>
void check(const std::vector<Row>& rows) {
  for (const Row& row : rows) EXPECT_EQ(round_trip<Record>(row.body), row.written) << row.body;
}

TEST(CloudRecords, Market) {
  // The members without their braces, so that a row can append a member, cut one out or replace
  // one before closing the object.
  const std::string entry =
      R"("externalId":"e1","namespace":"ns","slug":"s","displayName":"S","description":"d","categories":["a"],)"
      R"("qualityScore":0.5,"verified":true,"stars":3,"activations":4)";
  // A repoUrl missing from the input is written as an explicit null.
  const std::string written = "{" + entry + R"(,"repoUrl":null})";
  auto page = [](const std::string& skills) {
    return R"({"skills":[)" + skills + R"(],"page":2,"pageSize":10,"total":11,"totalPages":2})";
  };
  // In the first row substr(1) drops the page's own opening brace so that an unlisted member can
  // go in front. The third row cuts the entry at "verified" and puts stars and activations back,
  // leaving that one member missing. The replace lengths count the text exactly: "stars":3 with
  // its quotes is 9 characters, ["a"] is 5. One bad entry refuses the whole page.
  check<MarketResponse>({
      {R"({"extra":{"x":[1]},)" + page("{" + entry + R"(,"more":1})").substr(1), page(written)},
      {page("{" + entry + R"(,"repoUrl":"https://r"})"), page("{" + entry + R"(,"repoUrl":"https://r"})")},
      {page("{" + entry.substr(0, entry.find(R"(,"verified")")) + R"(,"stars":3,"activations":4})"), "(invalid)"},
      {page("{" + std::string(entry).replace(entry.find(R"("stars":3)"), 9, R"("stars":-1)") + "}"), "(invalid)"},
      {page("{" + std::string(entry).replace(entry.find(R"(["a"])"), 5, "null") + "}"), "(invalid)"},
  });
}

TEST(CloudRecords, Teams) {
  // The role is put in quotes here, while counts is raw JSON, so a row can give negative or
  // fractional numbers.
  auto team = [](const std::string& role, const std::string& counts) {
    return R"({"id":"t1","name":"T","ownerId":"u1","role":")" + role + R"(","_count":)" + counts + "}";
  };
  const std::string counts = R"({"members":2,"skills":0})";
  // The total is passed on as sent: 5 stands beside a single team. Role names must match exactly,
  // so "Owner" is refused where "owner" passes. A repeated key refuses the answer even when both
  // values agree, as with total in the last row.
  check<TeamsResponse>({
      {R"({"teams":[)" + team("owner", R"({"skills":0,"members":2,"x":1})") + R"(],"total":5})",
       R"({"teams":[)" + team("owner", counts) + R"(],"total":5})"},
      {R"({"teams":[)" + team("Owner", counts) + R"(],"total":1})", "(invalid)"},
      {R"({"teams":[)" + team("admin", counts) + R"(],"total":1})", "(invalid)"},
      {R"({"teams":[)" + team("member", R"({"members":-1,"skills":0})") + R"(],"total":1})", "(invalid)"},
      {R"({"teams":[)" + team("member", R"({"members":2.5,"skills":0})") + R"(],"total":1})", "(invalid)"},
      {R"({"teams":[],"total":0,"total":0})", "(invalid)"},
  });
  // Only displayName may be absent, and it is then written as null. A value of the wrong type is
  // not treated as absent: the number 1 is refused. The unlisted role member is dropped.
  check<TeamMembersResponse>({
      {R"({"members":[{"userId":"u","email":"e","joinedAt":"j","role":"x"}],"total":9})",
       R"({"members":[{"userId":"u","email":"e","displayName":null,"joinedAt":"j"}],"total":9})"},
      {R"({"members":[{"userId":"u","email":"e","displayName":"D","joinedAt":"j"}],"total":1})",
       R"({"members":[{"userId":"u","email":"e","displayName":"D","joinedAt":"j"}],"total":1})"},
      {R"({"members":[{"userId":"u","email":"e"}],"total":1})", "(invalid)"},
      {R"({"members":[{"userId":"u","email":"e","displayName":1,"joinedAt":"j"}],"total":1})", "(invalid)"},
      {R"({"members":[{"userId":"u","email":"e","email":"f","joinedAt":"j"}],"total":1})", "(invalid)"},
  });
  // The lifetime has to be a whole, non-negative JSON number; "60" in quotes is not converted. The
  // code is kept as plain text, space included.
  check<TeamInvite>({
      {R"({"code":"any form","expiresInSeconds":60,"x":true})", R"({"code":"any form","expiresInSeconds":60})"},
      {R"({"code":"c","expiresInSeconds":-1})", "(invalid)"},
      {R"({"code":"c","expiresInSeconds":1.5})", "(invalid)"},
      {R"({"code":"c","expiresInSeconds":"60"})", "(invalid)"},
  });
  check<TeamInviteAcceptance>({
      {R"({"teamId":"t","joined":false})", R"({"teamId":"t","joined":false})"},
      {R"({"teamId":"t","joined":"true"})", "(invalid)"},
  });
}

TEST(CloudRecords, TeamSkills) {
  // Revision and publisher go in as raw JSON, the target as quoted text.
  auto skill = [](const std::string& target, const std::string& revision, const std::string& publisher) {
    return R"({"skills":[{"skillKey":"Not Portable","name":"n","description":"d","installTarget":")" + target +
           R"(","sha256":"h","revision":)" + revision + R"(,"publisher":)" + publisher +
           R"(,"createdAt":"c","updatedAt":"u"}],"total":7})";
  };
  const std::string publisher = R"({"userId":"p","email":"e","displayName":null})";
  // The first row sends the publisher's keys in the other order, without displayName and with an
  // extra member, and expects the writer's order with a null. The key "Not Portable" comes through
  // unchanged, so reading puts no rule on a key's form.
  check<TeamSkillsResponse>({
      {skill("claude", "3", R"({"email":"e","userId":"p","extra":0})"), skill("claude", "3", publisher)},
      {skill("cursor", "3", publisher), "(invalid)"},
      {skill("agents", "-1", publisher), "(invalid)"},
      {skill("agents", "1.5", publisher), "(invalid)"},
      {R"({"skills":[{"skillKey":"k"}],"total":1})", "(invalid)"},
  });
}

TEST(CloudRecords, Sync) {
  const std::string synced =
      R"({"skillKey":"k","name":"n","description":"d","installTarget":"agents","sha256":"h","syncEnabled":false,)"
      R"("revision":2})";
  // Whitespace around the document is accepted, other text after it is not. The second row cuts
  // the closing brace off synced to append an unlisted member, which is gone from the output. A
  // null syncEnabled is refused, not read as false.
  check<SyncedSkillsResponse>({
      {R"( {"total":0,"skills":[]} )", R"({"skills":[],"total":0})"},
      {R"({"skills":[)" + synced.substr(0, synced.size() - 1) + R"(,"createdAt":"x"}],"total":9})",
       R"({"skills":[)" + synced + R"(],"total":9})"},
      {R"({"skills":[)" + std::string(synced).replace(synced.find("false"), 5, "null") + R"(],"total":1})",
       "(invalid)"},
      {R"({"skills":[)" + std::string(synced).replace(synced.find(R"("revision":2)"), 12, R"("revision":"2")") +
           R"(],"total":1})",
       "(invalid)"},
      {R"({"skills":[)" + std::string(synced).replace(synced.find("agents"), 6, "Claude") + R"(],"total":1})",
       "(invalid)"},
      {R"({"skills":[],"total":0} x)", "(invalid)"},
  });
  // Only acceptance is checked here. Cursors are texts: "5" passes and the number 5 doesn't, while
  // nextCursor may be something that isn't a number at all. Change types are matched with their
  // letter case.
  for (const auto& [body, valid] : std::vector<std::pair<std::string, bool>>{
           {R"({"changes":[{"cursor":"5","skillKey":"k","type":"POLICY","revision":1}],"nextCursor":"5"})", true},
           {R"({"changes":[],"nextCursor":"anything"})", true},
           {R"({"changes":[{"cursor":5,"skillKey":"k","type":"UPSERT","revision":1}],"nextCursor":"5"})", false},
           {R"({"changes":[{"cursor":"5","skillKey":"k","type":"upsert","revision":1}],"nextCursor":"5"})", false},
       }) {
    EXPECT_EQ(static_cast<bool>(read_change_set(body)), valid) << body;
  }
  // An empty result still writes both members, a zero and an empty list, rather than leaving them
  // out.
  EXPECT_EQ(write_batch_transfer_result({}), R"({"completed":0,"failed":[]})");
  // The caller gives only the key and the name; the platform is filled in by the record or its
  // writer.
  EXPECT_EQ(write_device_registration({"d1", "My Laptop"}),
            R"({"deviceKey":"d1","name":"My Laptop","platform":"linux"})");
  // The fields are set by position, so the two flags differ on purpose: swapping them would change
  // the text.
  EXPECT_EQ(write_sync_result({"k", true, false}), R"({"skillKey":"k","enabled":true,"uploaded":false})");
  EXPECT_EQ(write_sync_policy({false}), R"({"enabled":false})");
}

}  // namespace
}  // namespace norvelta::server
