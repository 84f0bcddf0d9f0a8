/*
 * Maps role names to Role values and back, using the same three case-sensitive spellings both
 * ways. Text that matches none gives no role, while a value outside the switch is named "viewer".
 */
#include "pixoraserver_repo/roles.hpp"

namespace pixoraserver::repo {

std::optional<pixoraserver_types::Role> parse_role(std::string_view text) {
    using pixoraserver_types::Role;
    if (text == "owner") return Role::Owner;
    if (text == "contributor") return Role::Contributor;
    if (text == "viewer") return Role::Viewer;
    return std::nullopt;
}

std::string_view role_name(pixoraserver_types::Role role) {
    using pixoraserver_types::Role;
    switch (role) {
        case Role::Owner: return "owner";
        case Role::Contributor: return "contributor";
        case Role::Viewer: return "viewer";
    }
    return "viewer";
}

}  // namespace pixoraserver::repo
