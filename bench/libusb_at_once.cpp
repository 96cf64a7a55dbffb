// A stand-in for libusb-1.0, preloaded into flasher-libusb by the benchmark:
// one unit of ours is always there, and each bulk transfer moves all its data
// at once after one cheap system call and a clock read, as the real library
// makes at least one system call per transfer and reads the clock for its
// timeout. What is left of a run is the program's own cost and its pauses,
// paid as a user's program pays them. Only the calls a plain run makes (no
// serial, no port) are replaced; the rest fall through to the real library.
#include "usb/usb.h"

#include <libusb.h>

#include <ctime>
#include <unistd.h>

namespace {

// Never looked into: the program only hands it back.
char handle[1];

}  // namespace

extern "C" {

int libusb_init(libusb_context** context)
{
    if (context)
        *context = nullptr;
    return 0;
}

void libusb_exit(libusb_context*)
{
}

libusb_device_handle* libusb_open_device_with_vid_pid(libusb_context*, std::uint16_t vendor, std::uint16_t product)
{
    const usb::UsbIdPair ours = usb::usb_ids[0];
    return vendor == ours.vendor && product == ours.product ? reinterpret_cast<libusb_device_handle*>(handle) : nullptr;
}

int libusb_claim_interface(libusb_device_handle*, int)
{
    return 0;
}

int libusb_release_interface(libusb_device_handle*, int)
{
    return 0;
}

void libusb_close(libusb_device_handle*)
{
}

int libusb_bulk_transfer(libusb_device_handle*, unsigned char, unsigned char*, int length, int* transferred,
                         unsigned int)
{
    // Into the kernel and straight back, as a transfer's submission goes, and
    // the clock read that times it out, through the vDSO as the real one reads it.
    getppid();
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    *transferred = length;
    return 0;
}

}  // extern "C"
