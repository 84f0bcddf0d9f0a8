#pragma once
// Role texts as the database and invitations hold them.

#include <optional>
#include <string_view>

#include "pixoraserver_types/types.hpp"

namespace pixoraserver::repo {

// Exactly "owner", "contributor" or "viewer"; anything else (other case, spaces, empty) gives none.
std::optional<pixoraserver_types::Role> parse_role(std::string_view text);
// "owner", "contributor" or "viewer".
std::string_view role_name(pixoraserver_types::Role role);

}  // namespace pixoraserver::repo
