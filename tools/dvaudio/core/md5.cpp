#include "core/md5.h"

#include <stdexcept>

#include <openssl/evp.h>

namespace dvaudio {

struct Md5::State {
    EVP_MD_CTX *ctx = nullptr;
    ~State() { EVP_MD_CTX_free(ctx); }
};

namespace {
void start(EVP_MD_CTX *ctx) {
    if (EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) throw std::runtime_error("MD5: cannot start a digest");
}
}  // namespace

Md5::Md5() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    if (!state_->ctx) throw std::bad_alloc();
    start(state_->ctx);
}
Md5::~Md5() = default;
Md5::Md5(Md5 &&) noexcept = default;
Md5 &Md5::operator=(Md5 &&) noexcept = default;

void Md5::update(const void *data, size_t bytes) {
    if (bytes && EVP_DigestUpdate(state_->ctx, data, bytes) != 1) throw std::runtime_error("MD5: digest failed");
}

Md5Digest Md5::finish() {
    Md5Digest d{};
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(state_->ctx, d.data(), &n) != 1 || n != d.size())
        throw std::runtime_error("MD5: digest failed");
    start(state_->ctx);
    return d;
}

Md5Digest md5(const void *data, size_t bytes) {
    Md5 m;
    m.update(data, bytes);
    return m.finish();
}

std::string md5_hex(const Md5Digest &digest) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : digest) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

}  // namespace dvaudio
