// The wire's framing, written straight into the caller's storage: a message
// is its blocks, each "<length>\n<data>\n", then "\n". Requests (the
// encoder, a client's common commands) and replies (the server) are framed
// alike; callers size their storage with framed_block_size first.
#pragma once

#include <cstddef>
#include <cstring>

#include "runtime/decimal.hpp"

namespace nivra {

// The framed size of a block of n bytes.
inline size_t framed_block_size(size_t n) noexcept { return decimal_width(n) + n + 2; }

// Writes the block of n bytes at `data` at `out`; returns the byte after it.
inline char* write_framed_block(char* out, const char* data, size_t n) noexcept {
  out = write_decimal(out, n);
  *out++ = '\n';
  if (n != 0) std::memcpy(out, data, n);
  out += n;
  *out++ = '\n';
  return out;
}

}  // namespace nivra
