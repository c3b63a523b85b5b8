/*
 * Gathers written bytes into little-endian 64-bit blocks and mixes each into four state words,
 * which finishing folds into one hash. Both typed writers go through the same byte loop, so a
 * message cut across several calls hashes as one. Finishing works on copies of the state, so more
 * can be written afterwards.
 */
#include "platform/siphash.h"

namespace hollin {
namespace {

constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

}  // namespace

SipHasher13::SipHasher13(uint64_t k0, uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(uint64_t m) {
  v3_ ^= m;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher13::write(const void* data, size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  length_ += len;
  for (size_t i = 0; i < len; ++i) {
    tail_ |= static_cast<uint64_t>(p[i]) << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
}

void SipHasher13::write_str(std::string_view text) {
  write(text.data(), text.size());
  // 0xFF occurs in no valid UTF-8 text, so the mark cannot be confused with a byte of one.
  const unsigned char end = 0xff;
  write(&end, 1);
}

void SipHasher13::write_i64(int64_t v) {
  auto u = static_cast<uint64_t>(v);
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(u >> (8 * i));
  write(bytes, 8);
}

uint64_t SipHasher13::finish() const {
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // At most seven bytes are pending, so they stay below bit 56, where the length modulo 256 goes.
  // After "abc", b is 0x0300000000636261.
  uint64_t b = ((length_ & 0xff) << 56) | tail_;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t siphash13(std::string_view message) {
  SipHasher13 h;
  h.write(message.data(), message.size());
  return h.finish();
}

uint64_t hash_text(std::string_view text) {
  SipHasher13 h;
  h.write_str(text);
  return h.finish();
}

}  // namespace hollin
