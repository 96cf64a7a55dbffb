// Run inside virtual-usb: sends each argument, given in hex ("e40100"), to the
// unit 2dff:d501 as one bulk OUT transfer on endpoint 0x02, in order, so that
// a test holds the unit's account against bytes it spelled out, not against
// the flasher's own requests. Exits 0 when every transfer moved all its bytes.
#include <libusb.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (libusb_init(nullptr) != 0)
        return 1;
    libusb_device_handle* unit = libusb_open_device_with_vid_pid(nullptr, 0x2dff, 0xd501);
    if (!unit || libusb_claim_interface(unit, 0) != 0) {
        std::fprintf(stderr, "send_transfers: cannot open and claim the unit\n");
        return 1;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string hex = argv[i];
        std::vector<unsigned char> bytes;
        for (std::size_t at = 0; at + 1 < hex.size(); at += 2)
            bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(at, 2), nullptr, 16)));
        int moved = 0;
        if (libusb_bulk_transfer(unit, 0x02, bytes.data(), static_cast<int>(bytes.size()), &moved, 1000) != 0 ||
            moved != static_cast<int>(bytes.size())) {
            std::fprintf(stderr, "send_transfers: transfer %d moved %d of %zu\n", i - 1, moved, bytes.size());
            status = 1;
        }
    }
    libusb_release_interface(unit, 0);
    libusb_close(unit);
    libusb_exit(nullptr);
    return status;
}
