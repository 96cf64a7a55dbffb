// A scripted transport and a recording pause, linked into the driver's tests in
// place of a real back-end and real sleeps. Every search, write and pause lands
// in one log, in order, so tests see what went out and what waited between.
#pragma once

#include "tests/support/usb_log.h"
#include "tests/support/usb_script.h"

// Starts a fresh log with this script.
void reset_usb(UsbScript script = {});

const Log& usb_log();
