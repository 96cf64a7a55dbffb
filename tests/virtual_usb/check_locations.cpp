// Run inside virtual-usb: lists what libusb finds, one device a line as
// "LOCATION VVVV:PPPP" in libusb's order, LOCATION as libusb gives it (bus,
// then the port path: "1-3.2"), and compares that with the arguments.
// Exits 0 when they match line for line, 1 otherwise.
#include <libusb.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (libusb_init(nullptr) != 0)
        return 1;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(nullptr, &list);
    std::vector<std::string> listed;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        libusb_get_device_descriptor(list[i], &descriptor);
        std::uint8_t ports[7];
        const int depth = libusb_get_port_numbers(list[i], ports, sizeof ports);
        std::string line = std::to_string(libusb_get_bus_number(list[i]));
        for (int port = 0; port < depth; ++port) {
            line += port == 0 ? '-' : '.';
            line += std::to_string(ports[port]);
        }
        char ids[16];
        std::snprintf(ids, sizeof ids, " %04x:%04x", descriptor.idVendor, descriptor.idProduct);
        listed.push_back(line + ids);
    }
    libusb_free_device_list(list, 1);
    libusb_exit(nullptr);
    const std::vector<std::string> expected(argv + 1, argv + argc);
    if (listed == expected)
        return 0;
    std::printf("libusb lists:\n");
    for (const std::string& line : listed)
        std::printf("  %s\n", line.c_str());
    std::printf("expected:\n");
    for (const std::string& line : expected)
        std::printf("  %s\n", line.c_str());
    return 1;
}
