// BLAKE2b with an 8-byte digest and no key, as the placement of keys over
// nodes defines a key's hash: the digest read as a little-endian unsigned
// 64-bit integer. Written for short keys: no state kept between calls.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nivra {

// The 64-bit hash of size bytes at data (data may be null when size is 0).
uint64_t blake2b_64(const void* data, size_t size) noexcept;

}  // namespace nivra
