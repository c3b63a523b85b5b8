/*
 * Turns minisign key and signature texts into fixed-size structs and checks signatures with
 * libsodium. Parsing caps the text length, splits it into lines, decodes the Base64 and checks
 * each decoded length before copying fields out. A full check goes through key id, data signature
 * and trusted comment in that order, stopping at the first failure; the comment check can also run
 * alone, before the data is there. Both verifying functions make sure that libsodium is
 * initialised first.
 */
#include "platform/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace hollin::minisign {
namespace {

// Far above what a key or a signature file takes; longer input is refused before decoding.
constexpr size_t kMaxFileText = 4096;

// The trailing space is part of both prefixes, so a line without it is refused.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // sodium_init returns 1 when it has already run, which also counts as ready. The static runs it
  // once, even with several threads, and keeps a failure for good.
  static const bool ready = ::sodium_init() >= 0;
  return ready;
}

std::optional<std::string> decode_base64(std::string_view text, size_t max_out) {
  std::string out(max_out, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Decoding stops at the first character that is neither Base64 nor in the ignore list and still
  // reports success, so `end` must be compared to refuse trailing junk. Output longer than max_out
  // is an error.
  if (::sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          " \t\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// The file's lines without their line breaks ("\n" or "\r\n"); a last line break is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Text ending in a line break leaves nothing after it, so "a\nb\n" gives two lines. A blank
    // line in between still counts, which matters to the exact line counts of the parsers.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Reads exactly N bytes; callers must have checked the length beforehand.
template <size_t N>
void copy_to(std::array<uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  static const char* hex = "0123456789ABCDEF";
  std::string t;
  // The id is stored least significant byte first, so it is walked backwards: bytes 01 00 00 00 00
  // 00 00 00 print as 0000000000000001.
  for (size_t i = id.size(); i > 0; --i) {
    t += hex[id[i - 1] >> 4];
    t += hex[id[i - 1] & 15];
  }
  return t;
}

Result<PublicKey> parse_public_key_file(std::string_view text) {
  if (text.size() > kMaxFileText) return Err("invalid public key: the key file is too long");
  auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return Err("invalid public key: not a minisign public key file");
  auto raw = decode_base64(lines[1], 64);
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42. The decoding cap is larger, so the
  // exact size is enforced here.
  if (!raw || raw->size() != 42) return Err("invalid public key: the key line is not a minisign key");
  if (raw->compare(0, 2, "Ed") != 0) return Err("invalid public key: unsupported key algorithm");
  PublicKey k;
  copy_to(k.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(k.key, std::string_view(*raw).substr(10, 32));
  return k;
}

Result<PublicKey> parse_public_key_file_base64(std::string_view base64) {
  if (base64.size() > kMaxFileText) return Err("invalid public key: the key text is too long");
  // Two layers of Base64: this one wraps the whole file, and the key line inside it is decoded
  // again by the file parser.
  auto text = decode_base64(base64, kMaxFileText);
  if (!text) return Err("invalid public key: not Base64 text");
  return parse_public_key_file(*text);
}

Result<Signature> parse_signature_file(std::string_view text) {
  if (text.size() > kMaxFileText) return Err("invalid signature: the signature file is too long");
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return Err("invalid signature: not a minisign signature file");
  auto raw = decode_base64(lines[1], 128);
  if (!raw || raw->size() != 74) return Err("invalid signature: the signature line is malformed");
  Signature s;
  // The case of the second letter alone decides whether verify hashes the data first.
  if (raw->compare(0, 2, "ED") == 0)
    s.prehashed = true;
  else if (raw->compare(0, 2, "Ed") == 0)
    s.prehashed = false;
  else
    return Err("invalid signature: unsupported signature algorithm");
  copy_to(s.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(s.signature, std::string_view(*raw).substr(10, 64));
  // Stored without its prefix because the global signature covers only the text after it.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_base64(lines[3], 128);
  if (!global || global->size() != 64) return Err("invalid signature: the trusted comment's signature is malformed");
  copy_to(s.global_signature, *global);
  return s;
}

Result<Signature> parse_signature_file_base64(std::string_view base64) {
  if (base64.size() > kMaxFileText) return Err("invalid signature: the signature text is too long");
  auto text = decode_base64(base64, kMaxFileText);
  if (!text) return Err("invalid signature: not Base64 text");
  return parse_signature_file(*text);
}

Status check_key_id(const PublicKey& key, const Signature& sig) {
  if (sig.key_id == key.key_id) return ok();
  return Err("signature key id mismatch: signed with key " + key_id_text(sig.key_id) + ", the configured key is " +
             key_id_text(key.key_id));
}

Status verify_trusted_comment(const PublicKey& key, const Signature& sig) {
  if (!sodium_ready()) return Err("signature verification failed: libsodium could not be initialised");
  HOLLIN_TRY(check_key_id(key, sig));
  // The order is fixed by the format: the 64 signature bytes, then the comment. This ties the
  // comment to this one signature, so it cannot be moved to another.
  std::string global(sig.signature.begin(), sig.signature.end());
  global += sig.trusted_comment;
  if (::crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), key.key.data()) != 0)
    return Err("signature verification failed: the trusted comment's signature does not match");
  return ok();
}

Status verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  if (!sodium_ready()) return Err("signature verification failed: libsodium could not be initialised");
  HOLLIN_TRY(check_key_id(key, sig));
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int bad;
  if (sig.prehashed) {
    // The full 64 bytes are needed: BLAKE2b mixes the output length into its state, so a shorter
    // hash would be a different value, not a prefix.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    ::crypto_generichash(hash, sizeof hash, bytes, data.size(), nullptr, 0);
    bad = ::crypto_sign_verify_detached(sig.signature.data(), hash, sizeof hash, key.key.data());
  } else {
    bad = ::crypto_sign_verify_detached(sig.signature.data(), bytes, data.size(), key.key.data());
  }
  if (bad != 0) return Err("signature verification failed: the signature does not match the data");
  // The data signature does not cover the trusted comment, so success depends on this second check
  // too.
  return verify_trusted_comment(key, sig);
}

}  // namespace hollin::minisign
