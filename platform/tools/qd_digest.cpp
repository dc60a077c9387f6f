#include "qd_digest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <initializer_list>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace qd::tools {

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

std::string to_hex(const unsigned char *bytes, unsigned length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned i = 0; i < length; ++i) {
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 0xf];
    }
    return hex;
}

MdCtx start(const EVP_MD *md) {
    MdCtx ctx(EVP_MD_CTX_new());
    if (ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
        ctx.reset();
    return ctx;
}

std::optional<std::string> finish(EVP_MD_CTX *ctx) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_DigestFinal_ex(ctx, md, &length) != 1)
        return std::nullopt;
    return to_hex(md, length);
}

std::string digest_bytes(const EVP_MD *md, std::string_view bytes) {
    MdCtx ctx = start(md);
    if (!ctx || EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1)
        return {};
    return finish(ctx.get()).value_or(std::string());
}

// Streams the file through each context; its size, or nothing when it cannot be read.
std::optional<std::uint64_t> stream_file(const std::string &path,
                                         std::initializer_list<EVP_MD_CTX *> contexts) {
    for (EVP_MD_CTX *ctx : contexts)
        if (ctx == nullptr)
            return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::uint64_t size = 0;
    bool ok = true;
    unsigned char buffer[1 << 16];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        size += static_cast<std::uint64_t>(n);
        for (EVP_MD_CTX *ctx : contexts)
            ok = ok && EVP_DigestUpdate(ctx, buffer, static_cast<size_t>(n)) == 1;
    }
    ::close(fd);
    if (!ok)
        return std::nullopt;
    return size;
}

std::optional<std::string> file_hex(const EVP_MD *md, const std::string &path) {
    MdCtx ctx = start(md);
    if (!stream_file(path, {ctx.get()}))
        return std::nullopt;
    return finish(ctx.get());
}

} // namespace

std::optional<FileDigests> digest_file(const std::string &path) {
    MdCtx md5 = start(EVP_md5());
    MdCtx sha = start(EVP_sha256());
    const auto size = stream_file(path, {md5.get(), sha.get()});
    if (!size)
        return std::nullopt;
    auto md5_hex = finish(md5.get());
    auto sha_hex = finish(sha.get());
    if (!md5_hex || !sha_hex)
        return std::nullopt;
    return FileDigests{std::move(*md5_hex), std::move(*sha_hex), *size};
}

std::optional<std::string> md5_file_hex(const std::string &path) {
    return file_hex(EVP_md5(), path);
}

std::optional<std::string> sha256_file_hex(const std::string &path) {
    return file_hex(EVP_sha256(), path);
}

std::string md5_hex(std::string_view bytes) {
    return digest_bytes(EVP_md5(), bytes);
}
std::string sha256_hex(std::string_view bytes) {
    return digest_bytes(EVP_sha256(), bytes);
}

} // namespace qd::tools
