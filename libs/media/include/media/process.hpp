#pragma once
// The child-process runner lives in libs/common; media code names it through this namespace.

#include <common/process.hpp>

#include <cstdint>
#include <span>
#include <string>

namespace media::process {

using common::process::Child;
using common::process::Command;
using common::process::ExitStatus;
using common::process::kCaptureCap;
using common::process::Output;
using common::process::path_arg;
using common::process::read_full;
using common::process::Stdio;
using common::process::UniqueFd;
using common::process::write_all;

// UTF-8 with invalid sequences replaced by U+FFFD, white space trimmed at both ends.
std::string lossy_trimmed(std::span<const std::uint8_t> bytes);

}  // namespace media::process
