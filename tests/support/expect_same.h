// One comparison of a run with the oracle's, for every test that has both:
// how it ended, what it printed, and its log, reported at the first entry that
// differs rather than printed whole.
#pragma once

#include "tests/support/oracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

inline void expect_same(const RunTrace& got, const RunTrace& want, const std::string& where = "")
{
    EXPECT_EQ(got.status, want.status) << where;
    EXPECT_EQ(got.signal, want.signal) << where;
    EXPECT_EQ(got.out, want.out) << where;
    EXPECT_EQ(got.err, want.err) << where;
    const auto [got_entry, want_entry] =
        std::mismatch(got.log.begin(), got.log.end(), want.log.begin(), want.log.end());
    EXPECT_TRUE(got_entry == got.log.end() && want_entry == want.log.end())
        << where << " the log differs at entry " << (got_entry - got.log.begin()) << " of " << got.log.size()
        << " (want " << want.log.size() << "): " << (got_entry == got.log.end() ? std::string("(none)") : *got_entry)
        << " in place of " << (want_entry == want.log.end() ? std::string("(none)") : *want_entry);
}
