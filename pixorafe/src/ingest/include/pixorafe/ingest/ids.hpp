#pragma once
#include <string>

namespace pixorafe::ingest {
// A random version 4 UUID in lower-case hyphenated form (8-4-4-4-12).
std::string new_uuid_v4();
}  // namespace pixorafe::ingest
