// How a run ended, and the one word for each that the record's "result" and a
// station's result line both give.
#pragma once

#include <string_view>

namespace flasher {

enum class RunResult { done, failed, interrupted };

// "done", "failed", "interrupted": the program's own words, as they stay.
constexpr std::string_view result_word(RunResult result)
{
    switch (result) {
    case RunResult::done:
        return "done";
    case RunResult::interrupted:
        return "interrupted";
    case RunResult::failed:
        break;
    }
    return "failed";
}

}  // namespace flasher
