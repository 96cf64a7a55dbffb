// How the POSIX pauses tell starved cores, from how long the pausing thread
// waited to run once woken (the scheduler's statistics), with a margin each
// way so that a wait near the limit does not flip the pauses back and forth.
#pragma once

namespace platform {

// Whether the cores count as starved after the pausing thread waited
// `waited_ns` in all to be given a core, `turns` times over, when they did
// (`starved`) or did not before: above three times `bound_ns` a turn, they
// are; under half of that again, they are no longer. No turn, no change.
bool starved_after(bool starved, unsigned long long waited_ns, unsigned long long turns, long long bound_ns);

}  // namespace platform
