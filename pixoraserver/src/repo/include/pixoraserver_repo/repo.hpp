#pragma once
// Everything of the library store.

#include "pixoraserver_repo/blobs.hpp"
#include "pixoraserver_repo/db.hpp"
#include "pixoraserver_repo/error.hpp"
#include "pixoraserver_repo/invites.hpp"
#include "pixoraserver_repo/passkeys.hpp"
#include "pixoraserver_repo/roles.hpp"
#include "pixoraserver_repo/sweep.hpp"
#include "pixoraserver_repo/sync.hpp"
#include "pixoraserver_repo/util.hpp"
