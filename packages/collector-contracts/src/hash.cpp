#include "collector_contracts/hash.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace collector_contracts::hash {
namespace {

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The implicit fetch of EVP_sha256() costs a provider look-up on every digest;
// fetching once and reusing one context per thread keeps a hash per fact cheap.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

[[noreturn]] void crypto_failure(const char* step) {
  // Only a broken OpenSSL installation gets here; no input can cause it.
  std::fprintf(stderr, "sha256: %s failed\n", step);
  std::abort();
}

}  // namespace

Sha256Digest content_hash(std::string_view bytes) {
  thread_local const std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  const EVP_MD* md = sha256_md();
  if (ctx == nullptr || md == nullptr) crypto_failure("setup");
  Sha256Digest digest{};
  unsigned int size = 0;
  if (EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != digest.size()) {
    crypto_failure("digest");
  }
  return digest;
}

void write_sha256_text(const Sha256Digest& digest, std::span<char, kSha256TextSize> out) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::string_view kPrefix = "sha256:";
  std::size_t at = kPrefix.copy(out.data(), kPrefix.size());
  for (const std::uint8_t byte : digest) {
    out[at++] = kHex[byte >> 4];
    out[at++] = kHex[byte & 0x0f];
  }
}

std::string sha256_text(const Sha256Digest& digest) {
  std::string out(kSha256TextSize, '\0');
  write_sha256_text(digest, std::span<char, kSha256TextSize>(out.data(), kSha256TextSize));
  return out;
}

std::string sha256_hex_text(std::string_view bytes) { return sha256_text(content_hash(bytes)); }

}  // namespace collector_contracts::hash
