// The command layer's argument records: every member type read with the
// bridge's rules and texts, keys checked in declared order, and the
// values handed on in that order.
#include "app/command.h"

#include <gtest/gtest.h>

#include "skills/install_target.h"

namespace norvelta::app {
namespace {

using nlohmann::json;

// Decodes JSON argument text into a record with one member of each supported kind, then compares
// the values or the exact error text. json_fields ties each key to its member, and decode_args
// goes by that list. decode() wraps the parsing, so a test supplies just the text. The last test
// stands apart and checks how the home folder is looked up through the services.
struct AllKinds {
  std::string name;
  bool force = false;
  std::optional<std::string> category;
  std::vector<std::string> paths;
  std::optional<std::uint64_t> page;
  skills::InstallTarget target{};
};
constexpr auto json_fields(base::json::Tag<AllKinds>) {
  using base::json::field;
  return base::json::fields(field("name", &AllKinds::name), field("force", &AllKinds::force),
                            field("category", &AllKinds::category), field("paths", &AllKinds::paths),
                            field("page", &AllKinds::page), field("target", &AllKinds::target));
}

Result<AllKinds> decode(std::string_view text) {
  // Malformed text makes parse throw, so a typo in a test's literal surfaces as an exception and
  // not as a decode error. "cmd" is the command name the expected error texts quote.
  json args = json::parse(text);
  return decode_args<AllKinds>(ArgReader("cmd", args));
}

TEST(CommandArgs, ReadsEachMemberByItsType) {
  // The extra key "x" has no field, and decoding still succeeds.
  auto all = decode(R"({"name":"n","force":true,"category":"c","paths":["a","b"],"page":7,"target":"claude","x":1})");
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->name, "n");
  EXPECT_TRUE(all->force);
  EXPECT_EQ(all->category, "c");
  EXPECT_EQ(all->paths, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(all->page, 7u);
  EXPECT_EQ(all->target, skills::InstallTarget::claude);
  // This comes last because it moves the values out of the record; the members must not be read
  // after it.
  EXPECT_EQ(record_values(std::move(*all)),
            std::tuple(std::string("n"), true, std::optional<std::string>("c"), std::vector<std::string>{"a", "b"},
                       std::optional<std::uint64_t>(7), skills::InstallTarget::claude));

  // An optional member ends up empty both when its key is null, as for category, and when the key
  // is absent, as for page. An empty array is a valid list.
  auto bare = decode(R"({"name":"n","force":false,"category":null,"paths":[],"target":"agents"})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_FALSE(bare->category);
  EXPECT_FALSE(bare->page);
}

// Most cases repair the key that failed before, so the check moves on to a later one. In the
// second case both name and force are wrong, and name is the one reported. Leaving out category or
// page doesn't stop the check, but a missing target does. "Claude" fails where "claude" decodes,
// as variant names are case-sensitive.
TEST(CommandArgs, AnswersTheFirstFailingKeyInDeclaredOrder) {
  struct Case {
    std::string args;
    std::string error;
  } cases[] = {
      {"{}", "invalid args `name` for command `cmd`: missing required key"},
      {R"({"name":1,"force":"no"})", "invalid args `name` for command `cmd`: expected a string"},
      {R"({"name":"n","force":"no"})", "invalid args `force` for command `cmd`: expected a boolean"},
      {R"({"name":"n","force":true,"category":2})", "invalid args `category` for command `cmd`: expected a string"},
      {R"({"name":"n","force":true,"paths":[1]})",
       "invalid args `paths` for command `cmd`: expected an array of strings"},
      {R"({"name":"n","force":true,"paths":[],"page":-1})",
       "invalid args `page` for command `cmd`: expected an unsigned integer"},
      {R"({"name":"n","force":true,"paths":[]})", "invalid args `target` for command `cmd`: missing required key"},
      {R"({"name":"n","force":true,"paths":[],"target":3})",
       "invalid args `target` for command `cmd`: invalid type: number, expected variant identifier"},
      {R"({"name":"n","force":true,"paths":[],"target":"Claude"})",
       "invalid args `target` for command `cmd`: unknown variant `Claude`, expected one of `agents`, `claude`, "
       "`codebuddy`, `workbuddy`"},
  };
  for (const Case& c : cases) {
    auto decoded = decode(c.args);
    // Stops here on an unexpected success, since error() below needs a failed result.
    ASSERT_FALSE(decoded) << c.args;
    EXPECT_EQ(decoded.error(), c.error) << c.args;
  }
}

TEST(CommandArgs, ResolvesTheHomeFolderOrAnswersUnknownPath) {
  // No path and an empty path give the same error. Assigning home_folder again changes the next
  // result, even on the same services object.
  AppServices app;
  for (std::optional<std::filesystem::path> given :
       {std::optional<std::filesystem::path>(), std::optional<std::filesystem::path>("")}) {
    app.home_folder = [given] { return given; };
    auto home = resolve_home(app);
    ASSERT_FALSE(home);
    EXPECT_EQ(home.error(), "unknown path");
  }
  app.home_folder = [] { return std::optional<std::filesystem::path>("/home/tester"); };
  EXPECT_EQ(resolve_home(app).value(), "/home/tester");
}

}  // namespace
}  // namespace norvelta::app
