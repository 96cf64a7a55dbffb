// The tests' pause_for: records each pause instead of sleeping.
#pragma once

#include <chrono>
#include <vector>

std::vector<std::chrono::microseconds>& recorded_pauses();
