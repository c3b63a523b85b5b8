// Signing like minisign, for tests: a fresh Ed25519 key pair made with libsodium, its public key
// in the Base64 form of the update settings, and signature files over test data. Nothing is kept
// on disk unless a test writes it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace hollin::test {

enum class Prehash { Yes, No };  // "ED" (BLAKE2b-512 of the data) or "Ed" (the data itself)

class MinisignSigner {
 public:
  MinisignSigner();  // a fresh key pair and key id

  // The two-line public-key file, and the Base64 of it (152 characters).
  std::string public_key_file() const;
  std::string public_key_base64() const;

  // The four-line signature file over `data`, and the Base64 of it (the feed's `signature`).
  std::string signature_file(std::string_view data, Prehash prehash = Prehash::Yes,
                             std::string_view trusted_comment = "timestamp:1700000000\tfile:hollin.AppImage") const;
  std::string signature_base64(std::string_view data, Prehash prehash = Prehash::Yes) const;
  // The signature of a release file as the signing tool makes it: the trusted comment names the
  // file ("timestamp:1700000000\tfile:{file_name}"), whose name carries the version.
  std::string release_signature_base64(std::string_view data, std::string_view file_name,
                                       Prehash prehash = Prehash::Yes) const;

 private:
  std::array<uint8_t, 8> key_id_{};
  std::array<uint8_t, 32> pk_{};
  std::array<uint8_t, 64> sk_{};
};

std::string base64(std::string_view bytes);

}  // namespace hollin::test
