// SHA-256 through Windows' CNG (bcrypt.dll), which Windows has had since Vista.
#include "platform/digest.h"

#include "platform/digest_hex.h"

#include <windows.h>

#include <bcrypt.h>

#include <array>

namespace platform {

struct Sha256 {
    BCRYPT_ALG_HANDLE algorithm;
    BCRYPT_HASH_HANDLE hash;
    // False until the hash exists, after a failed call and once finished; adding or finishing then
    // fails without calling BCrypt.
    bool good;
};

namespace {

bool succeeded(NTSTATUS status)
{
    // Warnings and errors have the top bit set, so they are negative: 0 passes, 0xC0000001 does
    // not.
    return status >= 0;
}

}  // namespace

void EndSha256::operator()(Sha256* digest) const
{
    // Either handle is null when start_sha256 stopped partway; the hash goes before the provider
    // it was made from.
    if (digest->hash)
        BCryptDestroyHash(digest->hash);
    if (digest->algorithm)
        BCryptCloseAlgorithmProvider(digest->algorithm, 0);
    delete digest;
}

Sha256Digest start_sha256()
{
    // Owned before the first BCrypt call, so the early return below also closes whatever was
    // opened.
    Sha256Digest digest(new Sha256{nullptr, nullptr, false});
    // The hash object's memory is left to BCrypt (none given), as Windows 7 and later allow.
    if (!succeeded(BCryptOpenAlgorithmProvider(&digest->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
        !succeeded(BCryptCreateHash(digest->algorithm, &digest->hash, nullptr, 0, nullptr, 0, 0)))
        return nullptr;
    digest->good = true;
    return digest;
}

bool add_to_sha256(Sha256& digest, std::span<const std::uint8_t> bytes)
{
    digest.good = digest.good && succeeded(BCryptHashData(digest.hash, const_cast<PUCHAR>(bytes.data()),
                                                          static_cast<ULONG>(bytes.size()), 0));
    return digest.good;
}

std::string finish_sha256(Sha256& digest)
{
    std::array<UCHAR, 32> value{};
    digest.good = digest.good && succeeded(BCryptFinishHash(digest.hash, value.data(), value.size(), 0));
    if (!digest.good)
        return {};
    digest.good = false;
    return lower_hex(value);
}

}  // namespace platform
