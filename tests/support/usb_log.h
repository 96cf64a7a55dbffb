// The log of a run: one line per search, write and pause, in order, as the
// scripted transport records it and the oracle works it out.
//   "search none" or "search 'SERIAL'"
//   "write TIMEOUT xx xx ..."
//   "pause MICROSECONDS"
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

using Log = std::vector<std::string>;

std::string search_line(const char* serial, const char* port = nullptr);  // nullptr: none
std::string write_line(unsigned timeout, std::span<const std::uint8_t> bytes);
std::string pause_line(std::chrono::microseconds length);
// "xx xx ...", lower case.
std::string hex_bytes(std::span<const std::uint8_t> bytes);

// The writes of a log, in order, and the byte length of each.
Log writes_of(const Log& log);
int write_length(const std::string& write);
std::vector<int> write_lengths(const Log& log);
