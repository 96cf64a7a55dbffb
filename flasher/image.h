// Opening the image file and the checks made before the device is touched.
#pragma once

#include "flasher/requests.h"
#include "flasher/say.h"
#include "platform/digest.h"

#include <cstdio>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace flasher {

// The rank of the image's faults (run_lines::cannot_read and too_large), said
// alike by open_image and read_image and by a run that finds them part-way:
// a failure's, as every refusal of the image here.
inline constexpr Rank image_fault_rank = Rank::error;

struct CloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

// Opens the image and reads its header. Fails, with its line printed, when the
// image cannot be flashed whole (with strict: when it is not exactly a header,
// whole pages and an optional trailer), so that the device is never touched for it.
// With a tally, the header's bytes are counted into it.
File open_image(const char* path, bool strict, ImageHeader& header, struct ImageTally* tally = nullptr);

// What a run has read of its image, for its record: how many bytes, and the
// SHA-256 of the ones it flashes (the header, every whole page, and a trailer
// when exactly 16 bytes are left), taken as they are read.
struct ImageTally {
    platform::Sha256Digest digest;  // nullptr: no digest taken
    long long bytes = 0;            // read so far
    int pages = 0;                  // whole pages read so far
    bool regular = false;           // a regular file, which can be read on at any time
    bool whole = false;             // read to its end: the size and the digest are the image's
    bool failed = false;            // a read failed or the image is too large: neither is known
    std::string sha256;             // once whole: the digest in lower-case hex
};

// Reads the image's next page, counting it into the tally; returns the bytes
// read, page_size unless the image ended or a read failed.
std::size_t read_page(std::FILE* image, std::span<std::uint8_t, page_size> page, ImageTally& tally);

// After the last page the device holds: whether the image goes on (one more byte
// is read to find out). An image that ends there is whole.
bool more_than_device_holds(std::FILE* image, ImageTally& tally);

// Reads the rest of the image into the tally alone, after a run that ended
// before it had read it all, so that its record names the whole image.
void read_rest(std::FILE* image, ImageTally& tally);

// The whole image, read once, with open_image's refusals and lines; a pipe
// larger than the device takes is refused here too ("firmware too large"),
// before any unit is touched. For the station, whose children all flash these bytes.
bool read_image(const char* path, bool strict, std::vector<std::uint8_t>& bytes);

// The tally of an image read whole, as a run that flashed it would have counted it.
void tally_image(std::span<const std::uint8_t> bytes, ImageTally& tally);

}  // namespace flasher
