#pragma once
// The child-process runner lives in libs/common; media keeps its names for it.
#include <cstdint>
#include <span>
#include <string>

#include "common/process.hpp"

namespace media::process {

using namespace common::process;

// UTF-8 with invalid sequences replaced by U+FFFD, white space trimmed at both ends.
std::string lossy_trimmed(std::span<const std::uint8_t> bytes);

}  // namespace media::process
