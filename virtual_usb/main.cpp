// virtual-usb: runs a command against emulated USB units, with the real libusb
// underneath. A umockdev testbed lists the units; the usbfs emulation answers
// the calls libusb makes, injects the faults asked for and records what each
// unit saw. The command runs as a child in the testbed. --help gives the rest.
#include "virtual_usb/child.h"
#include "virtual_usb/record.h"
#include "virtual_usb/signals.h"
#include "virtual_usb/testbed.h"
#include "virtual_usb/units.h"
#include "virtual_usb/usbfs.h"

#include <cstdio>
#include <string>
#include <vector>

namespace virtual_usb {

namespace {

constexpr const char* usage =
    "usage: virtual-usb [--record DIR] [--account] [--user NAME] --unit SETTINGS... -- COMMAND [ARG...]";

// The pointers refer to argv's own strings, so nothing here is freed; record and user stay nullptr
// when their option is absent, which is what main tests.
struct Options {
    std::vector<Unit> units;
    const char* record = nullptr;
    const char* user = nullptr;
    bool account = false;
    char** command = nullptr;
};

void print_help()
{
    std::printf("%s\n"
                "       virtual-usb --help\n"
                "Runs COMMAND against emulated USB units under the real libusb, and tells what each unit\n"
                "received. The exit status is COMMAND's, 128+N when signal N ended it, and 125 when\n"
                "virtual-usb itself fails; 127 when COMMAND is not found and 126 when it cannot be run,\n"
                "each with a line that says why. SIGINT and SIGTERM are passed on to COMMAND; the record\n"
                "and the account are written all the same.\n"
                "  --unit SETTINGS       one unit; N-th --unit is unit N\n"
                "  --record DIR          makes DIR and writes the record there once COMMAND has ended\n"
                "  --account             prints what each unit received to standard error once COMMAND\n"
                "                        has ended: the erase, the pages that came in whole, how many\n"
                "                        bytes of a page cut short did, the trailer\n"
                "  --user NAME           runs COMMAND as that user\n"
                "%s%s",
                usage, unit_settings_help().c_str(), record_help().c_str());
}

Options parse_options(int argc, char** argv)
{
    Options options;
    int i = 1;
    // Stops at the first "--" in option position, or at argc. An option with a value takes it
    // through ++i, so in "--record -- ls" the "--" becomes the folder name and "ls" then ends in
    // the usage message, as does a value option with nothing after it.
    for (; i < argc && std::string(argv[i]) != "--"; ++i) {
        const std::string option = argv[i];
        if (option == "--help") {
            print_help();
            std::exit(0);
        } else if (option == "--unit" && i + 1 < argc) {
            // The count is taken before the push, so the first unit gets number 1.
            options.units.push_back(parse_unit(argv[++i], static_cast<int>(options.units.size()) + 1));
        } else if (option == "--record" && i + 1 < argc) {
            options.record = argv[++i];
        } else if (option == "--user" && i + 1 < argc) {
            options.user = argv[++i];
        } else if (option == "--account") {
            options.account = true;
        } else {
            fail(usage);
        }
    }
    // Covers a missing "--" (i is argc) and one with nothing after it (i is argc - 1). For
    // "virtual-usb --account -- ls", argc is 4 and i stops at 2, so command starts at argv[3];
    // argv's closing null pointer ends the list execvpe needs.
    if (i + 1 >= argc)
        fail("no command given");
    options.command = argv + i + 1;
    return options;
}

}  // namespace

}  // namespace virtual_usb

int main(int argc, char** argv)
{
    // Comes before all other work; the child calls release_held_signals before it starts the
    // command.
    virtual_usb::hold_signals();
    virtual_usb::Options options = virtual_usb::parse_options(argc, argv);
    // Done before the command runs, so that an unusable folder is reported without running it.
    if (options.record)
        virtual_usb::prepare_record(options.record);
    virtual_usb::Testbed testbed = virtual_usb::build_testbed(options.units, options.user != nullptr);

    const int status = virtual_usb::run_child(options.command, options.user, testbed, options.units);

    // Must precede the writing below, so that files the command left open still get their close
    // lines.
    virtual_usb::close_files_left_open();
    {
        // The functions called here do not lock this mutex, which is not recursive, so it is taken
        // once around them and let go before free_testbed.
        const std::lock_guard lock(virtual_usb::records_mutex);
        if (options.record)
            virtual_usb::write_record(options.units, options.record);
        for (const virtual_usb::Unit& unit : options.units) {
            if (options.account)
                virtual_usb::print_account(unit);
        }
    }
    virtual_usb::free_testbed(testbed);
    return status;
}
