// The agent table, detection, the installation page, and opening a skill
// with an agent: terminal commands (checked through a real sh), working
// folders, and the launcher's paths through recording fakes.
#include "agents/agents.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <optional>
#include <vector>

#include <fstream>
#include <sstream>

#include "agents/launcher.h"
#include "base/env.h"
#include "base/process.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/recording_platform.h"
#include "support/temp_dir.h"

namespace norvelta::agents {
namespace {

namespace fs = std::filesystem;
using platform::ClipboardError;
using platform::DesktopEntry;

using test_support::read_file;
using test_support::TempDir;
using test_support::write_script;

// The tests read the recordings back from these members after the call, so the AgentSystem works
// on the same objects and a Fakes must outlive the system it hands out.
struct Fakes {
  platform::RecordingProgramFinder programs;
  platform::RecordingDesktopApps apps;
  platform::RecordingTerminal terminal;
  platform::RecordingClipboard clipboard;
  AgentSystem system() { return AgentSystem{programs, apps, terminal, clipboard}; }
};

// The last field is empty here, so only the id and the executable are left to tie this entry to
// its agent.
const DesktopEntry kCodexApp{"com.openai.codex.desktop", "/apps/codex.desktop", "/opt/Codex/codex-app", ""};
const DesktopEntry kCursorApp{"cursor.desktop", "/apps/cursor.desktop", "/usr/share/cursor/cursor", "Cursor"};
// Neither the id nor the empty last field equals what Cursor is searched by; the executable's file
// name, "cursor", is the one thing this entry shares with kCursorApp.
const DesktopEntry kCursorCopy{"cursor-2.desktop", "/home/u/.local/share/applications/cursor-2.desktop",
                               "/home/u/Downloads/cursor/cursor", ""};
const DesktopEntry kWorkBuddyApp{"workbuddy.desktop", "/apps/workbuddy.desktop", "/opt/WorkBuddy/workbuddy",
                                 "WorkBuddy"};

// The ordered JSON type keeps keys in the order to_json adds them, so comparing the text also pins
// the key order, which a plain nlohmann::json would sort away.
std::string dump(const DetectedAgent& agent) {
  nlohmann::ordered_json j;
  to_json(j, agent);
  return j.dump();
}

// ---- the table -----------------------------------------------------------

TEST(AdapterTableTest, EveryField) {
  // Copies a span of views into owned strings, because a span has no equality operator and the
  // expected rows hold vectors of std::string.
  auto strings = [](std::span<const std::string_view> items) {
    return std::vector<std::string>(items.begin(), items.end());
  };
  // An assertion that ends the test, because the loop below uses the same index into kAgentIds.
  ASSERT_EQ(AGENT_ADAPTERS.size(), 4u);
  for (std::size_t i = 0; i < AGENT_ADAPTERS.size(); ++i) {
    EXPECT_EQ(AGENT_ADAPTERS[i].id, kAgentIds[i]);
    // Comparing addresses proves that the lookup returns the table's own row and not a copy, and
    // that the table stands in the order of kAgentIds.
    EXPECT_EQ(&adapter_for(kAgentIds[i]), &AGENT_ADAPTERS[i]);
    // Bundle id, team id and desktop entry come together or not at all. Claude Code is the row
    // with none of them; a new row that sets just one of the three fails here.
    EXPECT_EQ(AGENT_ADAPTERS[i].bundle_id.has_value(), AGENT_ADAPTERS[i].team_id.has_value());
    EXPECT_EQ(AGENT_ADAPTERS[i].bundle_id.has_value(), AGENT_ADAPTERS[i].desktop.has_value());
  }
  // One row per agent; an agent without a command-line program has no cli row.
  struct Cli {
    std::string program;
    std::vector<std::string> probe, launch;
  };
  // The expected values are written out by hand instead of being read from the table, so an
  // accidental edit of an adapter shows up as a difference.
  struct Row {
    AgentId id;
    std::string name;
    std::optional<std::string> bundle_id, team_id;
    std::optional<Cli> cli;
    std::optional<skills::InstallTarget> target;
    InvocationStyle style;
    bool recommend, promoted;
  };
  const Row rows[] = {
      {AgentId::codex, "Codex", "com.openai.codex", "2DC432GLL2", Cli{"codex", {"--version"}, {}},
       skills::InstallTarget::agents, InvocationStyle::dollar, false, false},
      {AgentId::cursor, "Cursor", "com.todesktop.230313mzl4w4u92", "VDXQ22DGB9",
       Cli{"cursor", {"agent", "--help"}, {"agent"}}, skills::InstallTarget::agents, InvocationStyle::slash, false,
       false},
      {AgentId::claude, "Claude Code", std::nullopt, std::nullopt, Cli{"claude", {"--version"}, {}},
       skills::InstallTarget::claude, InvocationStyle::slash, false, false},
      {AgentId::workbuddy, "WorkBuddy", "com.workbuddy.workbuddy-ai", "FN2V63AD2J", std::nullopt, std::nullopt,
       InvocationStyle::sentence, true, true},
  };
  for (const Row& row : rows) {
    const auto& adapter = adapter_for(row.id);
    SCOPED_TRACE(row.name);
    EXPECT_EQ(adapter.name, row.name);
    EXPECT_EQ(adapter.bundle_id, row.bundle_id);
    // A row without a team id needs no check of its own: its bundle id was just compared with
    // nullopt, and the loop above requires both to be present or absent together.
    if (row.team_id) {
      EXPECT_EQ(adapter.team_id, row.team_id);
    }
    // Must stop the test on a mismatch, since the block below dereferences the adapter's cli.
    ASSERT_EQ(adapter.cli.has_value(), row.cli.has_value());
    if (row.cli) {
      EXPECT_EQ(adapter.cli->program, row.cli->program);
      EXPECT_EQ(strings(adapter.cli->probe_args), row.cli->probe);
      EXPECT_EQ(strings(adapter.cli->launch_args), row.cli->launch);
    }
    // Only WorkBuddy has an installation page, and it is an https address.
    if (row.id == AgentId::workbuddy) {
      // Asserted before the address is read, because dereferencing an empty optional is undefined.
      ASSERT_TRUE(adapter.install_url.has_value());
      EXPECT_TRUE(adapter.install_url->starts_with("https://"));
    } else {
      EXPECT_EQ(adapter.install_url, std::nullopt);
    }
    EXPECT_EQ(adapter.install_target, row.target);
    EXPECT_EQ(adapter.invocation_style, row.style);
    EXPECT_EQ(adapter.recommend_when_missing, row.recommend);
    EXPECT_EQ(adapter.promoted, row.promoted);
  }
}

TEST(AgentIdTest, ReadsOnlyTheFourExactNames) {
  // A round trip through the name, once as plain text and once as a JSON string, so both readers
  // accept exactly what agent_id_name writes.
  for (AgentId id : kAgentIds) {
    EXPECT_EQ(parse_agent_id(agent_id_name(id)), id);
    EXPECT_EQ(read_agent_id(nlohmann::json(std::string(agent_id_name(id)))), id);
  }
  // Matching is case sensitive: "Codex" is the display name, while the id is "codex". The message
  // lists the ids in table order, so adding an agent changes this text.
  EXPECT_EQ(parse_agent_id("Codex").error(),
            "unknown variant `Codex`, expected one of `codex`, `cursor`, `claude`, `workbuddy`");
  // A JSON value that is not a string is refused for its type before any name is compared, hence
  // the different message.
  EXPECT_EQ(read_agent_id(nlohmann::json(1)).error(), "invalid type: number, expected variant identifier");
}

TEST(InstallUrlTest, OnlyWorkBuddyHasAPage) {
  for (AgentId id : {AgentId::codex, AgentId::cursor, AgentId::claude}) {
    auto url = install_url(id);
    // The refusal is an error and not an empty address, so a caller cannot mistake it for a page
    // to open.
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), "Agent is not eligible for installation recommendations");
  }
  EXPECT_EQ(install_url(AgentId::workbuddy), std::string(*adapter_for(AgentId::workbuddy).install_url));
}

TEST(InstructionTest, Styles) {
  // The three styles differ in more than a prefix: dollar and slash put one character before the
  // key, giving one shell word, while the sentence wraps the key in text meant to be pasted.
  EXPECT_EQ(skill_instruction(InvocationStyle::dollar, "pdf-tools"), "$pdf-tools");
  EXPECT_EQ(skill_instruction(InvocationStyle::slash, "pdf-tools"), "/pdf-tools");
  EXPECT_EQ(skill_instruction(InvocationStyle::sentence, "pdf-tools"), "请使用 pdf-tools Skill。");
}

// ---- detection -------------------------------------------------------------

TEST(DetectTest, NothingInstalled) {
  Fakes fakes;
  auto agents = detect(fakes.system());
  ASSERT_TRUE(agents);
  // Built as an ordered array so that the comparison below covers the order of the agents as well
  // as the order of the keys.
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& agent : *agents) {
    nlohmann::ordered_json item;
    to_json(item, agent);
    j.push_back(item);
  }
  // The part that all four records share when nothing is found. Evidence is an empty array, not a
  // missing key, and the launch mode is still written.
  const std::string none =
      R"("installed":false,"evidence":[],"capabilities":{"installSkill":false,"openApplication":false,)"
      R"("openWithPrompt":false,"explicitSkillInvocation":false},"launchMode":"unsupported",)";
  // What differs between the records is the id, the name and the last two flags. WorkBuddy keeps
  // both flags true although it is not installed, because they come from the table and not from
  // detection.
  EXPECT_EQ(j.dump(), "[{\"id\":\"codex\",\"name\":\"Codex\"," + none +
                          "\"recommendWhenMissing\":false,\"promoted\":false},{\"id\":\"cursor\",\"name\":\"Cursor\"," +
                          none +
                          "\"recommendWhenMissing\":false,\"promoted\":false},{\"id\":\"claude\",\"name\":\"Claude "
                          "Code\"," +
                          none +
                          "\"recommendWhenMissing\":false,\"promoted\":false},{\"id\":\"workbuddy\",\"name\":"
                          "\"WorkBuddy\"," +
                          none + "\"recommendWhenMissing\":true,\"promoted\":true}]");
  // Claude Code has no application to look for; the other three do.
  EXPECT_EQ(fakes.apps.searches(), 3);
  // Lookups follow table order, one for an agent with a command-line program. WorkBuddy has none,
  // so its name must not appear.
  EXPECT_EQ(fakes.programs.lookups(), (std::vector<std::string>{"codex", "cursor", "claude"}));
}

TEST(DetectTest, EveryCombinationOfProgramAndApplication) {
  // "none" means the program is not found at all; "fails" means it is found but its probe does not
  // succeed. Both leave the "cli" evidence out, but only the second runs a probe.
  enum class Program { none, answers, fails };
  struct Case {
    AgentId agent;
    Program program;
    bool application;
    std::string expected;  // the record's JSON without id, name and the last two flags
  };
  const std::string all_true =
      R"("capabilities":{"installSkill":true,"openApplication":true,"openWithPrompt":true,"explicitSkillInvocation":true})";
  const std::string all_false =
      R"("capabilities":{"installSkill":false,"openApplication":false,"openWithPrompt":false,"explicitSkillInvocation":false})";
  std::vector<Case> cases;
  // Codex and Cursor have both a program and an application, so they share five cases. The sixth,
  // with neither present, is the one NothingInstalled covers.
  for (AgentId agent : {AgentId::codex, AgentId::cursor}) {
    // With both found, the evidence lists the application before the program, and the launch mode
    // is still "prompt": the working program decides it.
    cases.push_back(
        {agent, Program::answers, true,
         R"("installed":true,"evidence":["signedBundle","cli"],)" + all_true + R"(,"launchMode":"prompt")"});
    cases.push_back({agent, Program::answers, false,
                     R"("installed":true,"evidence":["cli"],)" + all_true + R"(,"launchMode":"prompt")"});
    // The application alone makes the agent count as installed but turns on no capability. For
    // these agents a prompt goes through the command line, so a failed probe leaves the mode
    // "unsupported".
    cases.push_back(
        {agent, Program::fails, true,
         R"("installed":true,"evidence":["signedBundle"],)" + all_false + R"(,"launchMode":"unsupported")"});
    cases.push_back(
        {agent, Program::none, true,
         R"("installed":true,"evidence":["signedBundle"],)" + all_false + R"(,"launchMode":"unsupported")"});
    cases.push_back({agent, Program::fails, false,
                     R"("installed":false,"evidence":[],)" + all_false + R"(,"launchMode":"unsupported")"});
  }
  // Claude Code has no desktop entry in the table, so its cases vary the program alone.
  cases.push_back({AgentId::claude, Program::answers, false,
                   R"("installed":true,"evidence":["cli"],)" + all_true + R"(,"launchMode":"prompt")"});
  cases.push_back({AgentId::claude, Program::fails, false,
                   R"("installed":false,"evidence":[],)" + all_false + R"(,"launchMode":"unsupported")"});
  // WorkBuddy is the reverse of the agents above: the application is enough to open it, but it
  // takes no prompt and has no install target, so a single capability is on and the mode is
  // "openAndCopy".
  cases.push_back({AgentId::workbuddy, Program::none, true,
                   R"("installed":true,"evidence":["signedBundle"],"capabilities":{"installSkill":false,)"
                   R"("openApplication":true,"openWithPrompt":false,"explicitSkillInvocation":false},)"
                   R"("launchMode":"openAndCopy")"});
  cases.push_back({AgentId::workbuddy, Program::none, false,
                   R"("installed":false,"evidence":[],)" + all_false + R"(,"launchMode":"unsupported")"});

  for (const auto& c : cases) {
    // Fresh fakes for each case keep the probe count checked below at one; shared ones would add
    // up across cases.
    Fakes fakes;
    const AgentAdapter& adapter = adapter_for(c.agent);
    // This also guards the dereference of cli: WorkBuddy has no program, and its cases all use
    // Program::none.
    if (c.program != Program::none) {
      fakes.programs.install(std::string(adapter.cli->program), "/usr/bin/" + std::string(adapter.cli->program),
                             c.program == Program::answers);
    }
    if (c.application) {
      // The last branch stands for WorkBuddy. Claude Code would fall into it too, so a Claude case
      // with an application would install the wrong entry.
      fakes.apps.install(c.agent == AgentId::codex    ? kCodexApp
                         : c.agent == AgentId::cursor ? kCursorApp
                                                      : kWorkBuddyApp);
    }
    auto detected = detect_adapter(adapter, fakes.system());
    ASSERT_TRUE(detected);
    // One flag picks the text for both, which works because the table sets them to the same value
    // in every row.
    std::string flags = adapter.recommend_when_missing ? R"("recommendWhenMissing":true,"promoted":true)"
                                                       : R"("recommendWhenMissing":false,"promoted":false)";
    EXPECT_EQ(dump(*detected), "{\"id\":\"" + std::string(agent_id_name(c.agent)) + "\",\"name\":\"" +
                                   std::string(adapter.name) + "\"," + c.expected + "," + flags + "}");
    if (c.program != Program::none) {
      // The program is probed once even when the probe fails: there is no second try and no other
      // argument list. The size is asserted because the next check reads element 0.
      ASSERT_EQ(fakes.programs.probes().size(), 1u);
      std::vector<std::string> probe(adapter.cli->probe_args.begin(), adapter.cli->probe_args.end());
      EXPECT_EQ(fakes.programs.probes()[0].args, probe);
    }
  }
}

TEST(DetectTest, TwoEntriesOfOneAgentAreNotAnError) {
  // A package and a Flatpak of one agent: the first in the desktop's order
  // counts, and every agent is still detected.
  Fakes fakes;
  // Installation order matters: the fake returns its entries in that order, so kCursorApp is the
  // one expected to win.
  fakes.apps.install(kCursorApp);
  fakes.apps.install(kCursorCopy);
  fakes.apps.install(kWorkBuddyApp);
  // The id is unfamiliar and the last field empty, so the executable name "workbuddy" is what
  // makes this a second entry for the agent.
  fakes.apps.install({"wb2.desktop", "/x/wb2.desktop", "/opt/other/workbuddy", ""});
  fakes.programs.install("claude", "/usr/bin/claude");
  auto agents = detect(fakes.system());
  ASSERT_TRUE(agents) << agents.error();
  std::vector<bool> installed;
  for (const auto& agent : *agents) installed.push_back(agent.installed);
  // In table order: Codex was given nothing, Cursor and WorkBuddy count through their
  // applications, and Claude Code through its program.
  EXPECT_EQ(installed, (std::vector<bool>{false, true, true, true}));
  // The expected entry comes from the same fake, searched by Cursor's id, name and executable, so
  // the check is that the front of that list is taken.
  EXPECT_EQ(find_application(adapter_for(AgentId::cursor), fakes.system())->value(),
            fakes.apps.find({{"cursor.desktop"}, {"Cursor"}, {"cursor"}}).front());
}

TEST(DetectTest, RealPathSearchAndProbes) {
  // The real PATH search and probes over fake program folders: a hung probe
  // is cut off by its limit and only turns its agent's flag off, a program
  // without an execute bit is passed over for the next folder, and a link
  // on PATH is probed at its resolved target.
  TempDir tmp;
  fs::path probed = tmp.path / "probed";
  // The exec replaces the shell with sleep, so the process that has to be stopped is the sleeper
  // itself and no child is left holding on. Thirty seconds is far beyond the 300 ms limit below.
  write_script(tmp.path / "a" / "codex", "exec sleep 30");
  // Mode 0644 leaves the execute bit off. The script would exit with 0, so picking it by mistake
  // would turn Cursor's flag on or change the outcome visibly.
  write_script(tmp.path / "a" / "cursor", "exit 0", 0644);
  write_script(tmp.path / "b" / "cursor", "exit 1");
  // The script writes its own path and its arguments to the file, which shows afterwards both
  // which name was run and with what.
  write_script(tmp.path / "opt" / "claude-real", "printf '%s %s' \"$0\" \"$*\" > '" + probed.native() + "'");
  fs::create_symlink(tmp.path / "opt" / "claude-real", tmp.path / "b" / "claude");
  // The search path also holds a relative folder, "rel", and an empty element between the two
  // colons; the real search has to get past both to reach folder b.
  base::MapEnvironment env({{"PATH", "rel:" + (tmp.path / "a").native() + "::" + (tmp.path / "b").native()}});
  // Must be in force before detection reads PATH. Being declared after env, it is destroyed first,
  // so the override never outlives the map behind it.
  base::ScopedEnvironment scoped(env);

  // The limit for a probe. It has to be short enough to keep the test quick and long enough for
  // the claude script to start and write its file.
  platform::SystemProgramFinder programs(std::chrono::milliseconds(300));
  platform::RecordingDesktopApps apps;
  platform::RecordingTerminal terminal;
  platform::RecordingClipboard clipboard;
  auto agents = detect(AgentSystem{programs, apps, terminal, clipboard});
  ASSERT_TRUE(agents) << agents.error();
  ASSERT_EQ(agents->size(), 4u);
  EXPECT_FALSE((*agents)[0].installed);  // codex: the probe never answered
  EXPECT_FALSE((*agents)[1].installed);  // cursor: found in b, its probe fails
  EXPECT_TRUE((*agents)[2].installed);   // claude: through the link
  EXPECT_EQ((*agents)[2].launch_mode, LaunchMode::prompt);
  // The recorded path is the link's target, not b/claude, and the argument is the adapter's probe
  // argument.
  EXPECT_EQ(read_file(probed), (tmp.path / "opt" / "claude-real").native() + " --version");
}

// ---- terminal commands -----------------------------------------------------

TEST(TerminalCommandTest, Forms) {
  struct Case {
    fs::path folder;
    fs::path program;
    AgentId agent;
    std::string expected;
  };
  auto launch = [](AgentId id) { return adapter_for(id).cli->launch_args; };
  // Folder, program and arguments are each put in single quotes, inside which the shell expands
  // nothing. A quote in the text closes the string, adds an escaped quote and reopens it: it's
  // becomes 'it'\''s'. The && keeps the program from starting in the wrong folder when cd fails,
  // and exec lets it take the shell's place.
  std::vector<Case> cases = {
      {"/Users/me/app", "/usr/local/bin/cursor", AgentId::cursor,
       "cd '/Users/me/app' && exec '/usr/local/bin/cursor' 'agent' '/pdf-tools'"},
      {"/home/me/app", "/usr/bin/codex", AgentId::codex, "cd '/home/me/app' && exec '/usr/bin/codex' '$pdf-tools'"},
      {"/home/me/.claude/skills/pdf-tools", "/opt/claude/claude", AgentId::claude,
       "cd '/home/me/.claude/skills/pdf-tools' && exec '/opt/claude/claude' '/pdf-tools'"},
      {"/home/me/it's", "/usr/bin/codex", AgentId::codex,
       "cd '/home/me/it'\\''s' && exec '/usr/bin/codex' '$pdf-tools'"},
      {"/home/me/a \"b\" \\c $d", "/usr/bin/codex", AgentId::codex,
       "cd '/home/me/a \"b\" \\c $d' && exec '/usr/bin/codex' '$pdf-tools'"},
  };
  for (const auto& c : cases) {
    const auto& adapter = adapter_for(c.agent);
    // The instruction goes last, after the launch arguments. For Cursor that gives 'agent'
    // '/pdf-tools'; for Codex, whose launch arguments are empty, it is the sole argument.
    EXPECT_EQ(terminal_command(c.folder, c.program, launch(c.agent),
                               skill_instruction(adapter.invocation_style, "pdf-tools")),
              c.expected);
  }
}

TEST(TerminalCommandTest, ShellRunsExactlyTheProgramWithExactlyTheArguments) {
  TempDir tmp;
  // Every character that could break out of the quoting, and bytes that are
  // not UTF-8, in both the folder and the program path.
  fs::path folder = tmp.path / "it's \"quoted\" \\ $HOME `x` ;\nline \xff";
  fs::path program = tmp.path / "bin $PATH 'q'" / "agent\\prog";
  fs::path record = tmp.path / "record";
  fs::create_directories(folder);
  // The script writes its folder and its own path on separate lines and then puts each argument in
  // brackets, so an argument that was split or joined on the way would show.
  write_script(program,
               "{ pwd; printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '[%s]' \"$a\"; done; } > \"$RECORD\"");
  ::setenv("RECORD", record.c_str(), 1);
  std::string_view launch[] = {"agent", "it's"};
  // A real shell parses the command, so the test checks what the quoting means and not just how it
  // looks.
  auto ran = base::run_process({"sh", "-c", terminal_command(folder, program, launch, "$pdf-tools")});
  ASSERT_TRUE(ran);
  ASSERT_TRUE(ran->exited && ran->exit_code == 0) << ran->err;
  // Unexpanded $HOME, backticks and $pdf-tools must come back byte for byte. The brackets prove
  // three separate arguments, and no newline follows the last one.
  EXPECT_EQ(read_file(record), folder.native() + "\n" + program.native() + "\n[agent][it's][$pdf-tools]");
}

// ---- working folder ----------------------------------------------------------

TEST(WorkingFolderTest, NearestFolderHoldingGit) {
  TempDir tmp;
  fs::path repo = tmp.path / "work" / "app";
  fs::path skill = repo / ".codex" / "skills" / "pdf-tools";
  fs::create_directories(skill);

  // With no repository found on the way up, the skill's own folder is the answer, not an error or
  // the root.
  EXPECT_EQ(working_folder(skill), skill);  // no .git anywhere above

  fs::create_directories(repo / ".git");
  EXPECT_EQ(working_folder(skill), repo);

  fs::remove_all(repo / ".git");
  // A .git file counts like a .git folder. The unnamed stream is destroyed at the end of this
  // statement, which writes and closes the file before the next line looks for it.
  std::ofstream(repo / ".git") << "gitdir: /elsewhere\n";  // a linked worktree
  EXPECT_EQ(working_folder(skill), repo);

  fs::remove(repo / ".git");
  fs::create_symlink(tmp.path / "gone", repo / ".git");  // dangling: does not count
  EXPECT_EQ(working_folder(skill), skill);

  fs::create_directories(skill / ".git");  // the skill folder itself is a repository
  EXPECT_EQ(working_folder(skill), skill);
}

// ---- opening a skill -----------------------------------------------------------

TEST(OpenSkillTest, NonPortableKeysAreRefusedBeforeAnyLookup) {
  // Upper case, reserved device names in either case, a doubled hyphen, an empty key and a quote
  // are all refused with the same message.
  for (std::string key : {"Pdf-tools", "con", "Con", "pdf--tools", "", "a'b"}) {
    Fakes fakes;
    // The program is present so that the refusal can only come from the key and not from a missing
    // command line.
    fakes.programs.install("codex", "/usr/bin/codex");
    auto opened = open_skill(AgentId::codex, key, "/home/me/.agents/skills/x/SKILL.md", fakes.system());
    ASSERT_FALSE(opened) << key;
    EXPECT_EQ(opened.error(), "Skill name is not portable");
    EXPECT_TRUE(fakes.programs.lookups().empty());
    EXPECT_TRUE(fakes.terminal.commands().empty());
  }
}

TEST(OpenSkillTest, CommandLineAgents) {
  TempDir tmp;
  fs::path repo = tmp.path / "work" / "app";
  fs::path skill_md = repo / ".codex" / "skills" / "pdf-tools" / "SKILL.md";
  // Just the folder is created, not SKILL.md: opening needs the path of the file, not its content.
  fs::create_directories(skill_md.parent_path());
  fs::create_directories(repo / ".git");

  Fakes fakes;
  fakes.programs.install("cursor", "/usr/local/bin/cursor");
  fakes.programs.install("codex", "/usr/bin/codex");
  fakes.programs.install("claude", "/opt/claude/bin/claude");
  // The agent is chosen by its id alone: all three open the same file although it lies under
  // .codex.
  ASSERT_TRUE(open_skill(AgentId::cursor, "pdf-tools", skill_md, fakes.system()));
  ASSERT_TRUE(open_skill(AgentId::codex, "pdf-tools", skill_md, fakes.system()));
  ASSERT_TRUE(open_skill(AgentId::claude, "pdf-tools", skill_md, fakes.system()));
  // The terminal starts in the repository, the nearest folder holding .git, and not in the skill's
  // folder.
  std::string cd = "cd '" + repo.native() + "' && exec ";
  EXPECT_EQ(fakes.terminal.commands(), (std::vector<std::string>{cd + "'/usr/local/bin/cursor' 'agent' '/pdf-tools'",
                                                                 cd + "'/usr/bin/codex' '$pdf-tools'",
                                                                 cd + "'/opt/claude/bin/claude' '/pdf-tools'"}));
  // Command-line agents receive the instruction as an argument, so the person's clipboard stays
  // untouched and no application is searched for.
  EXPECT_TRUE(fakes.clipboard.texts().empty());
  EXPECT_EQ(fakes.apps.searches(), 0);
}

TEST(OpenSkillTest, CommandLineFailures) {
  const fs::path skill_md = "/home/me/.claude/skills/pdf-tools/SKILL.md";
  {
    Fakes fakes;
    auto opened = open_skill(AgentId::claude, "pdf-tools", skill_md, fakes.system());
    EXPECT_EQ(opened.error(), "Claude Code CLI is not installed");
  }
  {
    // A program that fails its probe is never bypassed through the app.
    Fakes fakes;
    // The third argument makes the probe fail while the program is still found, which gives a
    // different message from "not installed".
    fakes.programs.install("codex", "/usr/bin/codex", false);
    fakes.apps.install(kCodexApp);
    auto opened = open_skill(AgentId::codex, "pdf-tools", skill_md, fakes.system());
    EXPECT_EQ(opened.error(), "Codex CLI contract is unavailable");
    EXPECT_TRUE(fakes.apps.launched().empty());
    EXPECT_TRUE(fakes.terminal.commands().empty());
  }
  {
    Fakes fakes;
    fakes.programs.install("cursor", "/usr/bin/cursor");
    // A bare file name has an empty parent path, so there is no folder to start in. Cursor is
    // installed here so that this error is not hidden by a missing program.
    auto opened = open_skill(AgentId::cursor, "pdf-tools", "SKILL.md", fakes.system());
    EXPECT_EQ(opened.error(), "Skill file has no parent directory");
  }
  {
    Fakes fakes;
    fakes.programs.install("cursor", "/usr/bin/cursor");
    // An error from the terminal keeps its own text behind a fixed prefix, so the cause reaches
    // the person.
    fakes.terminal.fail_with("No such file or directory (os error 2)");
    auto opened = open_skill(AgentId::cursor, "pdf-tools", skill_md, fakes.system());
    EXPECT_EQ(opened.error(), "failed to open Agent terminal: No such file or directory (os error 2)");
    // The same fakes now report a terminal that did not open without giving a cause, so a fixed
    // sentence is returned instead.
    fakes.terminal.fail_to_open();
    EXPECT_EQ(open_skill(AgentId::cursor, "pdf-tools", skill_md, fakes.system()).error(),
              "Agent terminal did not open");
  }
}

TEST(OpenSkillTest, ApplicationAgentCopiesThenOpens) {
  Fakes fakes;
  fakes.apps.install(kWorkBuddyApp);
  ASSERT_TRUE(open_skill(AgentId::workbuddy, "pdf-tools", "/somewhere/pdf-tools/SKILL.md", fakes.system()));
  // The key is placed in the sentence form, since this agent takes no prompt and the person pastes
  // the text.
  EXPECT_EQ(fakes.clipboard.texts(), (std::vector<std::string>{"请使用 pdf-tools Skill。"}));
  ASSERT_EQ(fakes.apps.launched().size(), 1u);
  EXPECT_EQ(fakes.apps.launched()[0].filename, kWorkBuddyApp.filename);
  EXPECT_TRUE(fakes.terminal.commands().empty());
  EXPECT_TRUE(fakes.programs.lookups().empty());
}

TEST(OpenSkillTest, ApplicationAgentFailures) {
  const fs::path skill_md = "/somewhere/pdf-tools/SKILL.md";
  {
    Fakes fakes;
    EXPECT_EQ(open_skill(AgentId::workbuddy, "pdf-tools", skill_md, fakes.system()).error(),
              "WorkBuddy application is not installed");
    // The application is looked up before anything is copied, so a missing one does not replace
    // what the person had on the clipboard.
    EXPECT_TRUE(fakes.clipboard.texts().empty());
  }
  {
    Fakes fakes;
    fakes.apps.install(kWorkBuddyApp);
    fakes.apps.install({"wb2.desktop", "/x/wb2.desktop", "/opt/other/workbuddy", ""});
    // Two entries are not a failure: the first one is opened.
    ASSERT_TRUE(open_skill(AgentId::workbuddy, "pdf-tools", skill_md, fakes.system()));
    ASSERT_EQ(fakes.apps.launched().size(), 1u);
    EXPECT_EQ(fakes.apps.launched()[0].id, kWorkBuddyApp.id);
  }
  {
    Fakes fakes;
    fakes.apps.install(kWorkBuddyApp);
    // The two kinds of clipboard error lead to different prefixes: this one says the clipboard
    // could not be reached, the next that the copy did not finish.
    fakes.clipboard.fail_with({ClipboardError::Kind::unavailable, "no graphical display is available"});
    EXPECT_EQ(open_skill(AgentId::workbuddy, "pdf-tools", skill_md, fakes.system()).error(),
              "failed to access the clipboard: no graphical display is available");
    EXPECT_TRUE(fakes.apps.launched().empty());
  }
  {
    Fakes fakes;
    fakes.apps.install(kWorkBuddyApp);
    fakes.clipboard.fail_with({ClipboardError::Kind::unfinished, "the desktop did not take the text in time"});
    EXPECT_EQ(open_skill(AgentId::workbuddy, "pdf-tools", skill_md, fakes.system()).error(),
              "failed to finish copying the Skill instruction: the desktop did not take the text in time");
    // An unfinished copy also stops the launch, as the application would open with nothing to
    // paste.
    EXPECT_TRUE(fakes.apps.launched().empty());
  }
  {
    // The instruction stays on the clipboard when the application fails.
    Fakes fakes;
    fakes.apps.install(kWorkBuddyApp);
    // Copying comes first and is not undone, so after this failure the person can still open the
    // application by hand and paste.
    fakes.apps.fail_launch_with("Failed to execute child process");
    EXPECT_EQ(open_skill(AgentId::workbuddy, "pdf-tools", skill_md, fakes.system()).error(),
              "failed to open Agent application: Failed to execute child process");
    EXPECT_EQ(fakes.clipboard.texts().size(), 1u);
  }
}

}  // namespace
}  // namespace norvelta::agents
