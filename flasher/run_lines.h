// The lines a run prints that a station reads from its children, named once:
// the run prints them from here, and the station's relay, live view and
// records read them from here (the page line through pages_after, beside the
// function that writes it), so that a change of wording is one change, in
// this file.
// Each is a whole line, without its newline; the texts are the program's own
// and stay as they are.
#pragma once

#include <charconv>
#include <string>
#include <string_view>

namespace flasher {

namespace run_lines {

// A unit was found and opened: the erase comes next.
inline constexpr std::string_view continuing = "continuing with flashing";
// The erase request returned; whether it took is judged after.
inline constexpr std::string_view erased = "erased";
// "page: N" for each page sent, N from 0, left-aligned in three columns.
inline constexpr std::string_view page_mark = "page: ";

// The lines a run ends with when it fails on its own (the station takes a
// failed run's last line, whatever it is, as the message of its record).
inline constexpr std::string_view flashing_error = "error during flashing";
inline constexpr std::string_view erase_error = "erase error";
inline constexpr std::string_view too_large = "firmware too large ";      // then the image's path
inline constexpr std::string_view cannot_read = "cannot read firmware ";  // then the image's path

// What an interrupted run left the unit holding.
inline constexpr std::string_view interrupted_searching = "interrupted while searching; the unit was not touched";
inline constexpr std::string_view interrupted_after_erase_flash = "interrupted after the erase; flash the unit again";
inline constexpr std::string_view interrupted_after_erase_erase = "interrupted after the erase; erase the unit again";
inline constexpr std::string_view interrupted_after_page = "interrupted after page ";  // then the last page sent
inline constexpr std::string_view interrupted_part_written = "; the unit holds part of the image, flash it again";

// After a search that gave up on a unit that WinUSB does not take (another
// driver has it, or none), and after a station's line for such a unit: what to do.
inline constexpr std::string_view not_bound_hint =
    "a unit is attached but not bound to WinUSB; install flasher-winusb.inf as the README says";

// A line and its newline, as the run prints it: `text`, then `rest` (a path, say).
inline std::string whole_line(std::string_view text, std::string_view rest = {})
{
    std::string line;
    line.reserve(text.size() + rest.size() + 1);
    line.append(text).append(rest).push_back('\n');
    return line;
}

// "page: N", N left-aligned in three columns, without the newline.
inline std::string page_line(int page)
{
    std::string number = std::to_string(page);
    if (number.size() < 3)
        number.append(3 - number.size(), ' ');
    return std::string(page_mark) + number;
}

// What a page line says, read back: the pages sent so far (its number plus
// one); -1 for any other line.
inline int pages_after(std::string_view line)
{
    if (!line.starts_with(page_mark))
        return -1;
    line.remove_prefix(page_mark.size());
    while (!line.empty() && line.back() == ' ')
        line.remove_suffix(1);
    int page = -1;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), page);
    if (error != std::errc() || end != line.data() + line.size() || page < 0)
        return -1;
    return page + 1;
}

}  // namespace run_lines

}  // namespace flasher
