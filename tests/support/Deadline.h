#pragma once

#include <chrono>

namespace vorda::test {

/// How long a test waits for something it expects: generous, because a busy machine is
/// slow, never wrong. A check that something does not happen passes its own short wait.
inline constexpr std::chrono::seconds kEventDeadline{60};
/// The same, for Qt's waits, which take milliseconds.
inline constexpr int kWaitMs = static_cast<int>(std::chrono::milliseconds(kEventDeadline).count());

} // namespace vorda::test
