// The open files of the units' nodes, as the usbfs emulation keeps them: one
// for each socket the testbed accepted for a node.
#pragma once

#include "virtual_usb/units.h"

#include <umockdev.h>

#include <deque>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace virtual_usb {

// One open file of a unit's node. usbfs keeps the URBs and the claimed
// interfaces per file; the testbed gives each file a socket of its own, by
// which its close is seen. The preload connects that socket before the real
// open, and keeps it when the open fails: only a file that makes a call counts
// as opened.
struct File {
    Unit* unit = nullptr;
    bool opened = false;
    bool closed = false;
    int fd = -1;  // the testbed's end of the socket, -1 when it was not found
    ino_t inode = 0;
    pid_t pid = 0;  // the process that opened it, 0 when not known
    std::set<unsigned> claimed;
    std::deque<UMockdevIoctlData*> done;
    struct Held {
        UMockdevIoctlData* urb;
        int moved;
    };
    std::vector<Held> held;
};

// A unit's node, as its handler's signals get it.
struct Node {
    Unit* unit;
    std::string socket_path;
};

// The functions below are called under records_mutex.

bool is_open(const File& file);
void close_file(File& file);

// Closes every file whose socket has hung up: the testbed learns of a close
// only some turns of its loop later, after the command may have opened the
// next node.
void settle_closes();

// The open file of this unit, other than `file`, that holds the interface.
const File* holder(const File& file, unsigned interface);

// The handler's "client-connected": the new file, kept on the client until the
// testbed is done with it. Takes records_mutex itself.
void on_connect(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data);

}  // namespace virtual_usb
