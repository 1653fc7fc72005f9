// Decimal text of lengths and integers, written straight into the caller's
// storage: the framing puts a length before every block.
#pragma once

#include <cstddef>
#include <cstring>

namespace nivra {

// How many digits n takes in decimal.
inline size_t decimal_width(unsigned long long n) noexcept {
  size_t width = 1;
  while (n >= 10) {
    n /= 10;
    ++width;
  }
  return width;
}

// Writes n's digits so that they end just before `end`; returns the first.
// Room for 20 digits is enough for any value.
inline char* format_digits(unsigned long long n, char* end) noexcept {
  char* p = end;
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  return p;
}

// Writes n's digits at `out`; returns the byte after them.
inline char* write_decimal(char* out, unsigned long long n) noexcept {
  char text[24];
  char* const end = text + sizeof text;
  const char* start = format_digits(n, end);
  const size_t count = static_cast<size_t>(end - start);
  std::memcpy(out, start, count);
  return out + count;
}

}  // namespace nivra
