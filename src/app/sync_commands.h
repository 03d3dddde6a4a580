#pragma once
// The skill sync commands: the sync switch, uploads, downloads of synced
// skills and the full sync. Each decodes its arguments in the table's order
// (the managed ServerState and SkillIndexState first), resolves the home
// folder ("unknown path") and runs its body with the cloud jobs; the
// downloads and the full sync drop the skill index snapshot after they
// installed something, once the installer lock is released.
#include "app/router.h"

namespace norvelta::app {

CommandSpec set_skill_sync_command();
CommandSpec upload_local_skills_command();
CommandSpec download_cloud_skills_command();
CommandSpec download_cloud_skill_command();
CommandSpec sync_now_command();

}  // namespace norvelta::app
