#pragma once

namespace common {
// The cores this process may run on: its affinity mask's count, so that a process confined to some
// cores (taskset, cgroups) sizes its pools to them; the machine's count when the mask cannot be read.
// At least 1.
unsigned usable_cores();
}  // namespace common
