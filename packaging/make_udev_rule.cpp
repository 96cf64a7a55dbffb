// Writes the udev rule for usb_ids to the file named by its argument.
#include "packaging/udev_rule.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: make_udev_rule RULES_FILE\n", stderr);
        return 1;
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    const std::string text = udev_rule_text(usb_ids);
    const bool written = std::fputs(text.c_str(), out) >= 0;
    return std::fclose(out) == 0 && written ? 0 : 1;
}
