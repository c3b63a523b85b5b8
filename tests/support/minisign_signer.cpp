/*
 * Makes minisign keys and signatures in memory with libsodium, in the text form of minisign's
 * files. Each signer draws a fresh key pair and key id, so one signer's signatures do not verify
 * under another's key. The base64 variants encode the whole text file once more, over the base64
 * lines already in it.
 */
#include "support/minisign_signer.h"

#include <sodium.h>

#include <span>
#include <stdexcept>

#include "commands/channels/noun.h"
#include "platform/minisign.h"

namespace hollin::test {
namespace {

void init() {
  // A second call returns 1, which is no failure, so each signer can call this.
  if (::sodium_init() < 0) throw std::runtime_error("sodium_init failed");
}

template <size_t N>
std::string bytes_of(const std::array<uint8_t, N>& a) {
  return std::string(a.begin(), a.end());
}

std::string sign_detached(std::string_view msg, const std::array<uint8_t, 64>& sk) {
  std::array<uint8_t, crypto_sign_BYTES> sig{};
  ::crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                         sk.data());
  return bytes_of(sig);
}

}  // namespace

std::string base64(std::string_view bytes) {
  return commands::encode_base64(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

MinisignSigner::MinisignSigner() {
  init();
  ::crypto_sign_keypair(pk_.data(), sk_.data());
  ::randombytes_buf(key_id_.data(), key_id_.size());
}

std::string MinisignSigner::public_key_file() const {
  return "untrusted comment: minisign public key " + minisign::key_id_text(key_id_) + "\n" +
         base64("Ed" + bytes_of(key_id_) + bytes_of(pk_)) + "\n";
}

std::string MinisignSigner::public_key_base64() const { return base64(public_key_file()); }

std::string MinisignSigner::signature_file(std::string_view data, Prehash prehash,
                                           std::string_view trusted_comment) const {
  std::string sig;
  // Prehashed, the signature covers the 64-byte BLAKE2b hash in place of the data, and "ED"
  // instead of "Ed" tells the verifier which.
  if (prehash == Prehash::Yes) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    ::crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                         0);
    sig = sign_detached(std::string_view(reinterpret_cast<const char*>(hash), sizeof hash), sk_);
  } else {
    sig = sign_detached(data, sk_);
  }
  // Covers the raw signature followed by the comment's text, without its "trusted comment: "
  // label, so neither can be swapped alone.
  std::string global = sign_detached(sig + std::string(trusted_comment), sk_);
  return "untrusted comment: signature from minisign secret key\n" +
         base64(std::string(prehash == Prehash::Yes ? "ED" : "Ed") + bytes_of(key_id_) + sig) + "\n" +
         "trusted comment: " + std::string(trusted_comment) + "\n" + base64(global) + "\n";
}

std::string MinisignSigner::signature_base64(std::string_view data, Prehash prehash) const {
  return base64(signature_file(data, prehash));
}

// For "a.bin" the trusted comment ends in "file:a.bin", which puts the name under the global
// signature.
std::string MinisignSigner::release_signature_base64(std::string_view data, std::string_view file_name,
                                                     Prehash prehash) const {
  return base64(signature_file(data, prehash, "timestamp:1700000000\tfile:" + std::string(file_name)));
}

}  // namespace hollin::test
