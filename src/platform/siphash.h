// SipHash-1-3 under the all-zero 128-bit key: the stable hash behind ship log file names and the
// spread of busy retries. The results are stored in file names, so they must never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace hollin {

// Incremental SipHash-1-3 (one compression round per 8-byte block, three finalisation rounds).
// Feeding a message in pieces gives the same result as feeding it at once.
class SipHasher13 {
 public:
  explicit SipHasher13(uint64_t k0 = 0, uint64_t k1 = 0);

  void write(const void* data, size_t len);
  // A text as hashed by the keyed helpers below: its bytes, then one 0xFF byte that marks its end,
  // so that ("ab", "c") and ("a", "bc") differ.
  void write_str(std::string_view text);
  // Eight bytes, two's complement, little-endian.
  void write_i64(int64_t v);

  uint64_t finish() const;

 private:
  void compress(uint64_t m);
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;    // pending bytes, little-endian
  size_t ntail_ = 0;     // how many bytes are pending (0..7)
  uint64_t length_ = 0;  // total bytes written
};

// SipHash-1-3 (keys 0, 0) of a whole message.
uint64_t siphash13(std::string_view message);

// The hash of one text written with write_str: its bytes followed by 0xFF.
uint64_t hash_text(std::string_view text);

}  // namespace hollin
