#pragma once
// Minisign signatures over update archives (Ed25519, with libsodium).
//   public-key file: a comment line, then Base64 of "Ed" + 8-byte key id + 32-byte public key;
//   signature file:  "untrusted comment: …", Base64 of "Ed" (the data itself) or "ED" (its BLAKE2b-512
//                    hash) + key id + 64-byte signature, "trusted comment: …", Base64 of the 64-byte
//                    global signature over the signature followed by the trusted comment's text.
// Both signatures are verified and the key id must be the configured key's. The trusted comment states
// the version a release was signed for as a "version:<text>" word, among other words such as
// "timestamp:…" and "file:…".
#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app_update/errors.hpp"

namespace app_update {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// The configured key: standard Base64 of a whole public-key file. An empty or malformed key is a
// signature failure, so that nothing is ever accepted without a usable key.
std::expected<PublicKey, Failure> decode_public_key(std::string_view configured);

struct VerifiedSignature {
  std::string trusted_comment;
  std::optional<std::string> signed_version;
};

// Verifies `data` against `signature` (standard Base64 of a whole signature file). The signed version,
// when the trusted comment states one, must equal `version`; with `require_version` it must be stated.
std::expected<VerifiedSignature, Failure> verify_signature(std::string_view data, std::string_view signature,
                                                           const PublicKey& key, std::string_view version,
                                                           bool require_version);

// The "version:" word of a trusted comment.
std::optional<std::string> signed_version(std::string_view trusted_comment);

}  // namespace app_update
