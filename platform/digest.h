// SHA-256 through the platform's own crypto library, fed piece by piece as the
// image is read.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace platform {

struct Sha256;
struct EndSha256 {
    void operator()(Sha256* digest) const;
};
using Sha256Digest = std::unique_ptr<Sha256, EndSha256>;

// A fresh digest; nullptr when the library cannot give one.
Sha256Digest start_sha256();

// False once the library has failed: the digest is then no good.
bool add_to_sha256(Sha256& digest, std::span<const std::uint8_t> bytes);

// The digest of everything added, 64 lower-case hex digits; empty when the
// library failed. The digest takes nothing more after this.
std::string finish_sha256(Sha256& digest);

}  // namespace platform
