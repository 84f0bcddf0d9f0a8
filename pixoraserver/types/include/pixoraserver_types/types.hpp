#pragma once
#include "pixoraserver_types/api.hpp"
#include "pixoraserver_types/enums.hpp"
#include "pixoraserver_types/messages.hpp"
#include "pixoraserver_types/rows.hpp"
