#pragma once
// Everything of the server API.
#include "pixoraserver_server/accounts.hpp"
#include "pixoraserver_server/auth_handlers.hpp"
#include "pixoraserver_server/mcp_server.hpp"
#include "pixoraserver_server/notify.hpp"
#include "pixoraserver_server/random.hpp"
#include "pixoraserver_server/responses.hpp"
#include "pixoraserver_server/routes.hpp"
#include "pixoraserver_server/state.hpp"
#include "pixoraserver_server/tokens.hpp"
