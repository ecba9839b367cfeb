// Minisign verification of update archives against keys and signatures made by the minisign tool.
#include <gtest/gtest.h>
#include <sodium.h>

#include "app_update/errors.hpp"
#include "app_update/signature.hpp"
#include "app_update/update_fixtures.hpp"

namespace {

using app_update::decode_public_key;
using app_update::Failure;
using app_update::verify_signature;
using update_testing::base64;
using update_testing::SigningKey;

// Undoes `base64`. The output starts as long as the text, which is more than enough since four
// characters give at most three bytes, and is then cut to the count in `n`: "AAAA" ends as 3
// bytes. The result code is dropped, so callers must pass well-formed Base64.
std::string decode(const std::string& b64) {
  std::string out(b64.size(), '\0');
  std::size_t n = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(), nullptr,
                    &n, nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(n);
  return out;
}

// The lines of a signature file.
std::vector<std::string> lines_of(const std::string& signature) {
  std::string file = decode(signature);
  // Newlines are not kept. In a signature file, index 1 is the signature, 2 the trusted comment
  // and 3 the global signature, and the tests below address lines by these numbers.
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = file.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(file.substr(start, nl - start));
  // Keeps a last line without a newline, while a file that ends in one gives no extra empty line.
  if (start < file.size()) lines.push_back(file.substr(start));
  return lines;
}

// The signature file with one line replaced.
std::string with_line(const std::string& signature, std::size_t index, const std::string& line) {
  std::vector<std::string> lines = lines_of(signature);
  // `at` throws when the file has fewer lines, so a wrong index fails the test instead of writing
  // past the vector.
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return base64(out);
}

// googletest builds this fixture anew for each test, so each test runs minisign for a key pair of
// its own. `pub()` dereferences the decoded key unchecked and so relies on `decode_public_key`
// accepting what the tool wrote.
class Signatures : public ::testing::Test {
 protected:
  SigningKey key;
  app_update::PublicKey pub() const { return *decode_public_key(key.pubkey()); }
  const std::string data = "archive bytes\x01\x02";
};

TEST_F(Signatures, VerifiesPrehashedAndLegacySignatures) {
  for (bool legacy : {false, true}) {
    // The words of this comment are parted by tabs, so the version must be found after a tab as
    // well as after a space.
    auto sig = key.sign(data, "timestamp:1767139200\tfile:Zeptu.app.tar.gz\tversion:0.1.47", legacy);
    auto verified = verify_signature(data, sig, pub(), "0.1.47", true);
    ASSERT_TRUE(verified) << verified.error().detail;
    EXPECT_EQ(verified->signed_version, "0.1.47");
  }
}

// Each row spoils one thing, and every refusal must give the same kind and the same error code,
// whatever the cause. In the row with the tampered trusted comment the caller asks for 0.1.48, the
// version the altered comment states, so the version comparison would pass and only the global
// signature over the comment can refuse it.
TEST_F(Signatures, RefusesEverythingElseAsSignatureFailure) {
  const std::string good = key.sign(data, "version:0.1.47");
  const std::string unversioned = key.sign(data, "timestamp:1767139200 file:Zeptu.app.tar.gz");
  SigningKey other;
  const std::string foreign = other.sign(data, "version:0.1.47");
  struct Case {
    const char* what;
    std::string data;
    std::string signature;
    std::string version;
    bool require;
  } cases[] = {
      {"tampered data", data + "x", good, "0.1.47", true},
      {"other key", data, foreign, "0.1.47", true},
      {"other version", data, good, "0.1.48", true},
      {"no version while required", data, unversioned, "0.1.47", true},
      {"tampered trusted comment", data, with_line(good, 2, "trusted comment: version:0.1.48"), "0.1.48",
       true},
      {"not base64", data, "not base64!", "0.1.47", true},
      {"not UTF-8", data, base64("untrusted comment: \xff\xfe\n"), "0.1.47", true},
      {"too few lines", data, base64("untrusted comment: x\n"), "0.1.47", true},
      {"bad signature line", data, with_line(good, 1, "AAAA"), "0.1.47", true},
      {"bad global signature", data, with_line(good, 3, base64(std::string(64, 'a'))), "0.1.47", true},
      {"trailing bytes after the Base64", data, good + "!!", "0.1.47", true},
      {"trailing bytes after the signature line's Base64", data,
       with_line(good, 1, lines_of(good)[1] + "#"), "0.1.47", true},
      // The same comment under another line title: what the global signature covers is unchanged.
      {"trusted comment line without its title", data, with_line(good, 2, "trusted_comment: version:0.1.47"),
       "0.1.47", true},
      {"empty", data, "", "0.1.47", true},
  };
  for (const auto& c : cases) {
    auto verified = verify_signature(c.data, c.signature, pub(), c.version, c.require);
    ASSERT_FALSE(verified) << c.what;
    EXPECT_EQ(verified.error().kind, Failure::Kind::Signature) << c.what;
    EXPECT_EQ(app_update::update_error(verified.error()), "updateSignature") << c.what;
  }
}

// A global signature one byte short is refused before it is used: were its size not checked, the
// verification would read one byte past it, and a signature whose last byte is zero would pass.
TEST_F(Signatures, ShortGlobalSignatureIsRefused) {
  std::string signature;
  std::string global;
  // The last byte of an Ed25519 signature is the top byte of a number just above 2^252 at most, so
  // about one signature in sixteen ends in zero. Ed25519 is deterministic, so the attempt number
  // in the comment is what makes each global signature differ. The bound of 4000 only keeps the
  // loop finite.
  for (int attempt = 0; attempt < 4000 && (global.size() != 64 || global.back() != '\0'); ++attempt) {
    signature = key.sign(data, "version:0.1.47 attempt:" + std::to_string(attempt));
    global = decode(lines_of(signature).at(3));
  }
  ASSERT_EQ(global.size(), 64u);
  ASSERT_EQ(global.back(), '\0') << "no global signature ending in a zero byte was made";
  // The complete signature must pass first, so that the refusal below can come only from the
  // missing byte.
  ASSERT_TRUE(verify_signature(data, signature, pub(), "0.1.47", true));
  auto verified =
      verify_signature(data, with_line(signature, 3, base64(global.substr(0, 63))), pub(), "0.1.47", true);
  ASSERT_FALSE(verified);
  EXPECT_EQ(app_update::update_error(verified.error()), "updateSignature");
}

TEST_F(Signatures, KeyWithSameIdButOtherBytesFails) {
  auto sig = key.sign(data, "version:0.1.47");
  SigningKey other;
  auto forged = pub();
  // Only the key bytes are swapped and the rest of the decoded key still matches the signature, so
  // the refusal has to come from the cryptographic check.
  forged.key = decode_public_key(other.pubkey())->key;
  EXPECT_FALSE(verify_signature(data, sig, forged, "0.1.47", true));
}

TEST_F(Signatures, UnversionedSignatureIsAcceptedWhenNotRequired) {
  auto sig = key.sign(data, "timestamp:1767139200");
  auto verified = verify_signature(data, sig, pub(), "0.1.47", false);
  ASSERT_TRUE(verified);
  EXPECT_FALSE(verified->signed_version.has_value());
  // A stated version must still match.
  EXPECT_FALSE(verify_signature(data, key.sign(data, "version:0.1.48"), pub(), "0.1.47", false));
}

TEST(PublicKeys, EmptyOrMalformedKeyIsASignatureFailure) {
  SigningKey key;
  ASSERT_TRUE(decode_public_key(key.pubkey()));
  const std::string file = decode(key.pubkey());
  // The key file is a title line followed by the key line. This keeps the key line without its
  // title, and it serves below as a malformed input of its own.
  const std::string bare_line = file.substr(file.find('\n') + 1);
  const std::string title = file.substr(0, file.find('\n') + 1);
  // The key line with another algorithm than "Ed", and with bytes after its Base64.
  std::string raw = decode(bare_line.substr(0, bare_line.find('\n')));
  ASSERT_EQ(raw.substr(0, 2), "Ed");
  // Turns "Ed" into "Xd" and leaves the length and all other bytes alone, so the algorithm is the
  // only thing wrong with this key.
  raw[0] = 'X';
  const std::string other_algorithm = base64(title + base64(raw) + "\n");
  const std::string trailing_in_line = base64(title + bare_line.substr(0, bare_line.find('\n')) + "!\n");
  // "AAAA" is valid Base64 but decodes to just 3 bytes, so it tests the size of the key line and
  // not its encoding.
  for (const std::string& bad : {std::string(), std::string("%%%"), base64("untrusted comment: x\n"),
                                 base64("untrusted comment: x\nAAAA\n"), bare_line, key.pubkey() + "!",
                                 other_algorithm, trailing_in_line}) {
    auto decoded = decode_public_key(bad);
    ASSERT_FALSE(decoded) << bad;
    EXPECT_EQ(app_update::update_error(decoded.error()), "updateSignature");
  }
}

TEST(SignedVersion, IsTheVersionWord) {
  EXPECT_EQ(app_update::signed_version("timestamp:1 version:0.1.47 file:x"), "0.1.47");
  EXPECT_EQ(app_update::signed_version("version:0.1.47"), "0.1.47");
  // The text `version:` counts only at the start of a word: here it sits inside the `file:` word,
  // and in the next case inside `subversion:`.
  EXPECT_FALSE(app_update::signed_version("timestamp:1 file:x.version:0.1.47"));
  EXPECT_FALSE(app_update::signed_version("subversion:1"));
}

}  // namespace
