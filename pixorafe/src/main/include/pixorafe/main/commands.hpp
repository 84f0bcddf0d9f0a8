#pragma once
// The client program's commands: run (the library browser), login and import.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "pixorafe/ingest/import.hpp"

namespace pixorafe::main {

using CommandResult = std::expected<void, std::string>;

// The process entry: dispatches on the first argument; an error text is printed as "error: {}" on
// standard error with exit status 1.
int main(int argc, char** argv);

CommandResult run(std::span<const std::string> args);
CommandResult login(std::span<const std::string> args);
// import <folder-or-zip> [--data-dir DIR]: imports into the local library, then syncs the replica with
// it once.
CommandResult import(std::span<const std::string> args);

// A text as it may reach a terminal: invalid UTF-8 replaced, and the control characters U+0000-U+001F,
// U+007F-U+009F (of names above all: ESC, BEL, a newline) shown as "\x1b" and the like. Every printed
// line goes through it.
std::string terminal_text(std::string_view text);

// One line per event: found/imported/skipped on standard output, failures on standard error.
void print_import_event(const ingest::ImportEvent& event);

inline constexpr std::string_view IMPORT_USAGE = "usage: pixorafe import <folder-or-zip> [--data-dir DIR]";

}  // namespace pixorafe::main
