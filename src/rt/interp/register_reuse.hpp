#pragma once
// The last pass of making a schedule: registers given out again.
#include <cstdint>
#include <vector>

#include "rt/interp/schedule.hpp"

namespace kiv::rt::detail {

// Gives the scheduled steps registers again, a register being taken back
// after its last reader (an Out entry counts as one): the working set follows
// what is live, not the program's length. `regs` holds step positions on
// entry and register numbers on return; last and reg have one place per step.
std::uint64_t reuse_registers(const std::vector<Run>& runs, std::vector<std::uint32_t>& regs,
                              std::vector<std::uint32_t>& last, std::vector<std::uint32_t>& reg);

}  // namespace kiv::rt::detail
