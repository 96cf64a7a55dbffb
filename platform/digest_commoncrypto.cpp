// SHA-256 through CommonCrypto, part of macOS's own system library: nothing to
// install or link beyond what every program there has.
#include "platform/digest.h"

#include "platform/digest_hex.h"

#include <CommonCrypto/CommonDigest.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace platform {

struct Sha256 {
    CC_SHA256_CTX context;
    bool good;
};

void EndSha256::operator()(Sha256* digest) const
{
    delete digest;
}

Sha256Digest start_sha256()
{
    Sha256Digest digest(new Sha256{});
    digest->good = CC_SHA256_Init(&digest->context) == 1;
    return digest->good ? std::move(digest) : nullptr;
}

bool add_to_sha256(Sha256& digest, std::span<const std::uint8_t> bytes)
{
    // CommonCrypto takes at most a 32-bit length at a time.
    while (digest.good && !bytes.empty()) {
        const std::size_t piece = std::min<std::size_t>(bytes.size(), UINT32_MAX);
        digest.good = CC_SHA256_Update(&digest.context, bytes.data(), static_cast<CC_LONG>(piece)) == 1;
        bytes = bytes.subspan(piece);
    }
    return digest.good;
}

std::string finish_sha256(Sha256& digest)
{
    std::array<unsigned char, CC_SHA256_DIGEST_LENGTH> value{};
    digest.good = digest.good && CC_SHA256_Final(value.data(), &digest.context) == 1;
    if (!digest.good)
        return {};
    digest.good = false;
    return lower_hex(value);
}

}  // namespace platform
