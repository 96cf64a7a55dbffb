// Writes the udev rule for usb_ids, and the .deb's postinst that applies it to
// the units attached at install time, to the files named by its arguments.
#include "packaging/udev_rule.h"

#include <cstdio>
#include <string>

namespace {

bool write_file(const char* path, const std::string& text)
{
    std::FILE* out = std::fopen(path, "w");
    if (!out) {
        std::perror(path);
        return false;
    }
    const bool written = std::fputs(text.c_str(), out) >= 0;
    return std::fclose(out) == 0 && written;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: make_udev_rule RULES_FILE POSTINST_FILE\n", stderr);
        return 1;
    }
    const bool ok =
        write_file(argv[1], udev_rule_text(usb::usb_ids)) && write_file(argv[2], postinst_text(usb::usb_ids));
    return ok ? 0 : 1;
}
