// Preloaded by virtual-usb in front of umockdev's library, for commands that
// start several processes at the same instant. The emulator binds each process's udev
// monitor socket to a path named after the socket's descriptor number, unlinking
// that path first; two processes doing so at once race, the later bind fails
// with EADDRINUSE, and libusb_init with it: the run prints a retry line the
// device never caused. Here such a bind is made again, as the emulator meant it.
#include <cerrno>
#include <dlfcn.h>
#include <sys/socket.h>

extern "C" int bind(int socket, const sockaddr* address, socklen_t length)
{
    using Bind = int (*)(int, const sockaddr*, socklen_t);
    static const auto next = reinterpret_cast<Bind>(dlsym(RTLD_NEXT, "bind"));
    int result = next(socket, address, length);
    // The emulator turns the netlink address into its own path, unlinking it again each time.
    for (int again = 0; result != 0 && errno == EADDRINUSE && address->sa_family == AF_NETLINK && again < 10; ++again)
        result = next(socket, address, length);
    return result;
}
