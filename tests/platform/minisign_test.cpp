/*
 * Checks that minisign keys and signatures parse and verify, and that bad ones are refused with
 * the expected words. Key and signature files mostly come from a MinisignSigner and are then
 * spoiled in one place; one test reads stored files instead. Checking takes two stages, parsing
 * the key and the signature and then verifying them against the data, and a refusal may come from
 * either.
 */
#include "platform/minisign.h"

#include <gtest/gtest.h>

#include "support/minisign_signer.h"
#include "support/test_support.h"

namespace hollin {
namespace {

using test::MinisignSigner;
using test::Prehash;

// Every failure must be recognisable as a signature problem by its words.
void expect_signature_words(const std::string& text) {
  // Case matters in this search. "signature key id mismatch: ..." passes through "mismatch", while
  // "invalid public key" would fail for lack of "signature".
  EXPECT_NE(text.find("signature"), std::string::npos) << text;
  bool word = false;
  for (const char* w : {"invalid", "mismatch", "verify", "verification"}) word |= text.find(w) != std::string::npos;
  EXPECT_TRUE(word) << text;
}

// Replaces line `n` (from 0) of a file.
std::string with_line(const std::string& file, size_t n, const std::string& line) {
  // A non-empty file must end in a line break, since the loop stops only once the position after a
  // break reaches the file's size. at() throws when there is no line `n`.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < file.size()) {
    size_t nl = file.find('\n', start);
    lines.push_back(file.substr(start, nl - start));
    start = nl + 1;
  }
  lines.at(n) = line;
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

TEST(Minisign, GoodSignaturesOfBothAlgorithmsVerify) {
  MinisignSigner signer;
  EXPECT_EQ(signer.public_key_base64().size(), 152u);
  auto key = minisign::parse_public_key_file_base64(signer.public_key_base64());
  ASSERT_TRUE(key.ok()) << key.error();
  // The length is given because the data holds a NUL, where a plain C string would end: 13 bytes
  // of text, three escapes and the literal's own closing NUL make 17.
  const std::string data = std::string("program bytes\0\x01\xff", 17);
  for (Prehash p : {Prehash::Yes, Prehash::No}) {
    auto sig = minisign::parse_signature_file_base64(signer.signature_base64(data, p));
    ASSERT_TRUE(sig.ok()) << sig.error();
    EXPECT_EQ(sig->prehashed, p == Prehash::Yes);
    EXPECT_EQ(sig->trusted_comment, "timestamp:1700000000\tfile:hollin.AppImage");
    auto v = minisign::verify(*key, *sig, data);
    EXPECT_TRUE(v.ok()) << v.error();
  }
  // Line breaks around and inside the Base64 and CRLF line ends are fine.
  std::string b64 = signer.public_key_base64();
  EXPECT_TRUE(minisign::parse_public_key_file_base64("\n" + b64.substr(0, 76) + "\n" + b64.substr(76) + "\n").ok());
  std::string crlf;
  for (char c : signer.signature_file(data)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto sig = minisign::parse_signature_file(crlf);
  ASSERT_TRUE(sig.ok()) << sig.error();
  EXPECT_TRUE(minisign::verify(*key, *sig, data).ok());
}

// Key and signature are read from files here, so a mistake shared by MinisignSigner and the parser
// would still show.
TEST(Minisign, SignatureMadeByMinisignVerifies) {
  const std::string dir = std::string(HOLLIN_TEST_DATA_DIR) + "/platform/minisign_vectors/";
  auto key = minisign::parse_public_key_file(test::read_text(dir + "minisign.pub"));
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(minisign::key_id_text(key->key_id), "FDE44BFDD77EC45A");
  auto sig = minisign::parse_signature_file(test::read_text(dir + "1234abc.minisig"));
  ASSERT_TRUE(sig.ok()) << sig.error();
  EXPECT_TRUE(sig->prehashed);
  EXPECT_EQ(sig->trusted_comment, "timestamp:1745588000\tfile:1234abc\thashed");
  const std::string data = test::read_text(dir + "1234abc");
  auto v = minisign::verify(*key, *sig, data);
  EXPECT_TRUE(v.ok()) << v.error();
  EXPECT_FALSE(minisign::verify(*key, *sig, "1234abd\n").ok());
}

TEST(Minisign, BadSignaturesAreRefused) {
  MinisignSigner signer, other;
  auto key = minisign::parse_public_key_file_base64(signer.public_key_base64());
  ASSERT_TRUE(key.ok());
  const std::string data = "the real program";
  const std::string good = signer.signature_file(data);
  auto line = [&](size_t n) {
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) start = good.find('\n', start) + 1;
    return good.substr(start, good.find('\n', start) - start);
  };
  // This is still Base64 text: its first 40 characters decode to 30 bytes, short of the 74 in a
  // signature line (2 of algorithm, 8 of key id, 64 of signature).
  std::string sig_raw = line(1);

  struct Case {
    const char* name;
    std::string file;
    std::string data;
    std::string expect;  // the start of the error text
  };
  // A case departs from a good signature in one thing, so that the intended check refuses it. "Xx"
  // and 72 more bytes keep the right length of 74, leaving only the algorithm to object to. For
  // "three lines", the search from size - 2 steps over the final break and finds the one before
  // the last line.
  const Case cases[] = {
      {"other data", good, "the real program!", "signature verification failed: the signature does not match"},
      {"another key", other.signature_file(data), data, "signature key id mismatch: signed with key "},
      {"trusted comment changed", with_line(good, 2, "trusted comment: timestamp:1"), data,
       "signature verification failed: the trusted comment's signature does not match"},
      {"three lines", good.substr(0, good.rfind('\n', good.size() - 2) + 1), data,
       "invalid signature: not a minisign signature file"},
      {"no untrusted comment", with_line(good, 0, "comment: x"), data, "invalid signature: not a minisign signature file"},
      {"signature line not Base64", with_line(good, 1, "!!!"), data, "invalid signature: the signature line is malformed"},
      {"short signature line", with_line(good, 1, sig_raw.substr(0, 40)), data,
       "invalid signature: the signature line is malformed"},
      {"unknown algorithm", with_line(good, 1, test::base64("Xx" + std::string(72, 'a'))), data,
       "invalid signature: unsupported signature algorithm"},
      {"global signature short", with_line(good, 3, test::base64("abc")), data,
       "invalid signature: the trusted comment's signature is malformed"},
      {"too long", good + std::string(5000, 'x'), data, "invalid signature: the signature file is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sig = minisign::parse_signature_file(c.file);
    // Parsing sees only the file, so a wrong key or changed data can come to light only in verify.
    // Errors of both stages end up in `v` for the same checks.
    Status v = sig.ok() ? minisign::verify(*key, *sig, c.data) : Status(Err(sig.error()));
    ASSERT_FALSE(v.ok());
    // rfind at position 0 matches only at the start, which leaves open what follows, such as a key
    // id.
    EXPECT_EQ(v.error().rfind(c.expect, 0), 0u) << v.error();
    expect_signature_words(v.error());
  }
  // The algorithm is part of what is checked: a prehashed signature relabelled "Ed" fails.
  {
    auto parsed = minisign::parse_signature_file(good);
    ASSERT_TRUE(parsed.ok());
    minisign::Signature relabelled = *parsed;
    // Only the parsed flag changes, so a signature made over the data's hash is now checked
    // against the data itself.
    relabelled.prehashed = false;
    auto v = minisign::verify(*key, relabelled, data);
    ASSERT_FALSE(v.ok());
    expect_signature_words(v.error());
  }
  EXPECT_FALSE(minisign::parse_signature_file_base64("not base64 at all!").ok());
}

TEST(Minisign, BadPublicKeysAreRefused) {
  MinisignSigner signer;
  const std::string file = signer.public_key_file();
  // These 56 characters stand for 42 bytes: 2 of algorithm, 8 of key id, 32 of key. "ED" with 40
  // more bytes keeps that length, so only the algorithm is wrong.
  const std::string key_line = file.substr(file.find('\n') + 1, 56);
  const std::pair<std::string, std::string> cases[] = {
      {test::base64(key_line), "invalid public key: not a minisign public key file"},
      {test::base64(with_line(file, 1, key_line.substr(0, 40))),
       "invalid public key: the key line is not a minisign key"},
      {test::base64(with_line(file, 1, test::base64("ED" + std::string(40, 'k')))),
       "invalid public key: unsupported key algorithm"},
      {"@@@", "invalid public key: not Base64 text"},
      {"", "invalid public key: not a minisign public key file"},
  };
  for (const auto& [text, expect] : cases) {
    auto k = minisign::parse_public_key_file_base64(text);
    ASSERT_FALSE(k.ok()) << text;
    EXPECT_EQ(k.error(), expect);
  }
}

}  // namespace
}  // namespace hollin
