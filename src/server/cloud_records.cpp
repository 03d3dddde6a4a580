/*
 * Supplies the role texts that json_enum pairs with kTeamRoles for reading and writing JSON.
 */
#include "server/cloud_records.h"

namespace norvelta::server {

std::string_view team_role_name(TeamRole role) { return role == TeamRole::owner ? "owner" : "member"; }

}  // namespace norvelta::server
