// The record and the account: what each unit saw, as lines that tests and
// scripts read (--record DIR), and as a few lines a person reads (--account).
//
// record_help() gives the lines of each file.
#pragma once

#include "virtual_usb/units.h"

#include <mutex>
#include <string>
#include <vector>

namespace virtual_usb {

// The testbed's worker thread writes the records while the main thread waits
// for the command; this guards them all the same.
extern std::mutex records_mutex;

void record_open(Unit& unit);
void record_close(Unit& unit);
void record_claim(Unit& unit, unsigned interface, bool ok);
void record_release(Unit& unit, unsigned interface, bool held);
void record_signal(Unit& unit, int signal, bool sent, bool to_all);
void record_string(Unit& unit, unsigned index, bool ok);
void record_transfer(Unit& unit, Transfer transfer);
void record_refused_urb(Unit& unit, unsigned type, unsigned endpoint);
void record_refused_ioctl(Unit& unit, unsigned long request);
// "attached ADDRESS", "detached", "ready": a change of the unit while the command ran.
void record_change(Unit& unit, const std::string& what);

// Makes DIR, or ends the run before anything has started.
void prepare_record(const char* dir);
void write_record(const std::vector<Unit>& units, const char* dir);

void print_account(const Unit& unit);

// The help's part on the record.
std::string record_help();

}  // namespace virtual_usb
