// Checking minisign signatures (Ed25519 through libsodium), as the update feed carries them.
//
// A public-key file is two lines: "untrusted comment: ..." and the Base64 of "Ed", the 8-byte key
// id and the 32-byte key. A signature file is four lines: "untrusted comment: ...", the Base64 of
// the algorithm ("ED": the signature is over the BLAKE2b-512 hash of the data, "Ed": over the data
// itself), the key id and the 64-byte signature, then "trusted comment: ..." and the Base64 of the
// global signature over the signature bytes followed by the trusted comment's text.
//
// Every error text of a signature says "signature" with "invalid", "mismatch" or "verification",
// so that the page can tell a bad signature from other failures. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace hollin::minisign {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"
  KeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// The key from the Base64 text of a whole public-key file (the 152-character form of the build
// setting); blanks and line breaks around or inside it are ignored.
[[nodiscard]] Result<PublicKey> parse_public_key_file_base64(std::string_view base64);
// The key from the text of a public-key file.
[[nodiscard]] Result<PublicKey> parse_public_key_file(std::string_view text);

// The signature from the text of a signature file, and from the Base64 of that text.
[[nodiscard]] Result<Signature> parse_signature_file(std::string_view text);
[[nodiscard]] Result<Signature> parse_signature_file_base64(std::string_view base64);

// Ok when the signature names the key's id ("signature key id mismatch: ..." otherwise).
[[nodiscard]] Status check_key_id(const PublicKey& key, const Signature& sig);

// Ok when the trusted comment was signed by `key` together with the signature: what the comment
// says can then be trusted before the data is at hand.
[[nodiscard]] Status verify_trusted_comment(const PublicKey& key, const Signature& sig);

// Ok when the signature was made by `key` (same key id) over `data` and its trusted comment is
// signed too.
[[nodiscard]] Status verify(const PublicKey& key, const Signature& sig, std::string_view data);

// The key id as minisign prints it: 16 upper-case hex digits, most significant byte first.
std::string key_id_text(const KeyId& id);

}  // namespace hollin::minisign
