// Preloaded into flasher-libusb, in front of the real libusb: every search
// starts with libusb_init, so this counts searches by it. The first
// FLASHER_FAILED_INITS calls of libusb_init fail; through the first
// FLASHER_ABSENT_SEARCHES searches libusb lists no device, as if the unit were
// plugged in only at the next one. Everything else goes to the real libusb.
#include <libusb.h>

#include <dlfcn.h>

#include <cstdlib>

namespace {

int searches = 0;

int setting(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::atoi(value) : 0;
}

template <typename Function>
Function real(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool unit_absent()
{
    return searches <= setting("FLASHER_ABSENT_SEARCHES");
}

}  // namespace

extern "C" int libusb_init(libusb_context** context)
{
    ++searches;
    if (searches <= setting("FLASHER_FAILED_INITS"))
        return LIBUSB_ERROR_OTHER;
    return real<int (*)(libusb_context**)>("libusb_init")(context);
}

extern "C" ssize_t libusb_get_device_list(libusb_context* context, libusb_device*** list)
{
    const ssize_t count = real<ssize_t (*)(libusb_context*, libusb_device***)>("libusb_get_device_list")(context, list);
    if (count < 0 || !unit_absent())
        return count;
    // The list stays a list libusb can free: empty, its devices let go.
    for (ssize_t i = 0; i < count; ++i)
        libusb_unref_device((*list)[i]);
    (*list)[0] = nullptr;
    return 0;
}

extern "C" libusb_device_handle* libusb_open_device_with_vid_pid(libusb_context* context, uint16_t vendor,
                                                                 uint16_t product)
{
    if (unit_absent())
        return nullptr;
    using Open = libusb_device_handle* (*)(libusb_context*, uint16_t, uint16_t);
    return real<Open>("libusb_open_device_with_vid_pid")(context, vendor, product);
}
