// BLAKE2b (RFC 7693) cut down to what key placement needs: one call hashes
// a whole key into an 8-byte digest. The standard library's hashlib gives
// the same digest; a key costs a few hundred cycles here against the
// creation of a hash object and a digest bytes object there.
#include "core/blake2b.hpp"

#include <cstring>

namespace nivra {

namespace {

constexpr uint64_t kIv[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

// The message word order of each round; rounds 10 and 11 use rows 0 and 1 again.
constexpr uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

constexpr size_t kBlock = 128;

inline uint64_t rotr(uint64_t x, int n) noexcept { return (x >> n) | (x << (64 - n)); }

inline uint64_t load_le(const unsigned char* p) noexcept {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
#else
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
#endif
}

[[gnu::always_inline]] inline void mix(uint64_t* v, int a, int b, int c, int d, uint64_t x, uint64_t y) noexcept {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 32);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 24);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 63);
}

// One block into the state h; counted: bytes hashed so far, this block included.
void compress(uint64_t* h, const unsigned char* block, uint64_t counted, bool last) noexcept {
  uint64_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le(block + 8 * i);
  uint64_t v[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = kIv[i];
  }
  v[12] ^= counted;  // the counter's high word stays 0: keys are far below 2**64 bytes
  if (last) v[14] = ~v[14];
  // Unrolled, the state stays in registers and the word order is constant.
#pragma GCC unroll 12
  for (int round = 0; round < 12; ++round) {
    const uint8_t* s = kSigma[round % 10];
    mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}

}  // namespace

uint64_t blake2b_64(const void* data, size_t size) noexcept {
  uint64_t h[8];
  std::memcpy(h, kIv, sizeof h);
  h[0] ^= 0x01010000ULL | 8;  // fan-out 1, depth 1, no key, an 8-byte digest
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint64_t counted = 0;
  // Every block but the last is compressed as it comes; the last (a full one
  // included) is compressed with the final flag, zero-padded.
  while (size > kBlock) {
    counted += kBlock;
    compress(h, p, counted, false);
    p += kBlock;
    size -= kBlock;
  }
  unsigned char last[kBlock] = {};
  if (size != 0) std::memcpy(last, p, size);
  counted += size;
  compress(h, last, counted, true);
  return h[0];  // the first 8 bytes of the digest, little-endian
}

}  // namespace nivra
