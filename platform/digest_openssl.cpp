// SHA-256 through OpenSSL's libcrypto (EVP).
#include "platform/digest.h"

#include "platform/digest_hex.h"

#include <openssl/evp.h>

#include <array>
#include <span>

namespace platform {

struct Sha256 {
    EVP_MD_CTX* context;
    bool good;
};

void EndSha256::operator()(Sha256* digest) const
{
    EVP_MD_CTX_free(digest->context);
    delete digest;
}

Sha256Digest start_sha256()
{
    // Allocated before the Sha256 that will own it, so a Sha256 never holds a null context.
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (!context)
        return nullptr;
    Sha256Digest digest(new Sha256{context, true});
    digest->good = EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    // The move is needed because the conditional would otherwise copy a unique_ptr; on failure the
    // digest frees its context on return.
    return digest->good ? std::move(digest) : nullptr;
}

bool add_to_sha256(Sha256& digest, std::span<const std::uint8_t> bytes)
{
    digest.good = digest.good && EVP_DigestUpdate(digest.context, bytes.data(), bytes.size()) == 1;
    return digest.good;
}

std::string finish_sha256(Sha256& digest)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> value{};
    unsigned int length = 0;
    digest.good = digest.good && EVP_DigestFinal_ex(digest.context, value.data(), &length) == 1 && length == 32;
    if (!digest.good)
        return {};
    digest.good = false;
    return lower_hex(std::span(value).first(length));
}

}  // namespace platform
