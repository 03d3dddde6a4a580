#include "app/command.h"

#include "base/paths.h"
#include "skills/skill_index.h"

namespace norvelta::app {

Result<std::filesystem::path> resolve_home(const AppServices& app) {
  std::optional<std::filesystem::path> home = app.home_folder ? app.home_folder() : base::home_folder();
  if (!home || home->empty()) return fail("unknown path");
  return *home;
}

Result<skills::SkillIndexState> index_of(const CommandContext& c) {
  NV_TRY(index, c.state<skills::SkillIndexState>("SkillIndexState"));
  return *index;
}

}  // namespace norvelta::app
