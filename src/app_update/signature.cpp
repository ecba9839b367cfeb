/*
 * Checks data against a Minisign signature made with one configured key. decode_public_key turns
 * the configured text into the PublicKey that verify_signature needs. Base64 is nested in both
 * inputs: the whole file is encoded, and so are the key or signature lines inside it.
 * verify_signature checks the form, the key id, the signature over the data and the global
 * signature, in that order, and reads the version from the trusted comment last. A step that does
 * not hold returns a Failure at once, so a VerifiedSignature exists only after both signatures
 * matched.
 */
#include "app_update/signature.hpp"

#include <sodium.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "common/unicode.hpp"

namespace app_update {
namespace {

// Concurrent first callers wait for a single sodium_init. It returns 1 when the library was
// already initialised, so any result from 0 up is a success. A failed start is remembered and not
// tried again.
bool sodium_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = sodium_init() >= 0; });
  return ready;
}

// Because an end pointer is passed, libsodium may stop at a foreign character and still report
// success. Comparing that end with the end of the text turns trailing junk, even a newline, into
// nullopt.
std::optional<std::string> base64_decode(std::string_view text) {
  // Four characters carry three bytes; the 3 extra bytes leave room for a last incomplete group
  // until the resize below.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

// The views point into the given text, which must outlive them. A final newline adds no empty row:
// two lines that each end in a newline give two rows.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";

}  // namespace

// The first word that starts with the prefix wins: "timestamp:5 version:2.0.1" gives "2.0.1". A
// bare "version:" gives an empty string, which differs from nullopt, the answer when no such word
// exists.
std::optional<std::string> signed_version(std::string_view comment) {
  std::size_t i = 0;
  while (i < comment.size()) {
    while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
    std::size_t end = i;
    while (end < comment.size() && comment[end] != ' ' && comment[end] != '\t') ++end;
    std::string_view word = comment.substr(i, end - i);
    if (word.starts_with("version:")) return std::string(word.substr(8));
    i = end;
  }
  return std::nullopt;
}

std::expected<PublicKey, Failure> decode_public_key(std::string_view configured) {
  if (configured.empty()) return std::unexpected(Failure::signature("no update public key is configured"));
  auto file = base64_decode(configured);
  if (!file) return std::unexpected(Failure::signature("the update public key is not Base64"));
  auto rows = lines(*file);
  if (rows.size() < 2) return std::unexpected(Failure::signature("the update public key has no key line"));
  auto raw = base64_decode(rows[1]);
  // 2 + 8 + 32 = 42 bytes, so the two copies below fill both arrays exactly and stay inside the
  // decoded data.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
    return std::unexpected(Failure::signature("the update public key line is malformed"));
  PublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

std::expected<VerifiedSignature, Failure> verify_signature(std::string_view data, std::string_view signature,
                                                           const PublicKey& key, std::string_view version,
                                                           bool require_version) {
  using std::unexpected;
  if (!sodium_ready()) return unexpected(Failure::signature("the signature library cannot start"));
  auto file = base64_decode(signature);
  if (!file) return unexpected(Failure::signature("the signature is not Base64"));
  if (!common::is_valid_utf8(*file)) return unexpected(Failure::signature("the signature is not UTF-8 text"));
  auto rows = lines(*file);
  if (rows.size() < 4 || !rows[0].starts_with(kUntrustedPrefix) || !rows[2].starts_with(kTrustedPrefix))
    return unexpected(Failure::signature("the signature file is malformed"));
  auto raw = base64_decode(rows[1]);
  // 2 + 8 + 64 = 74 bytes; the fixed offsets 2 and 10 used below rely on this length.
  if (!raw || raw->size() != 74) return unexpected(Failure::signature("the signature line is malformed"));
  std::string_view algorithm = std::string_view(*raw).substr(0, 2);
  bool prehashed = algorithm == "ED";
  if (!prehashed && algorithm != "Ed") return unexpected(Failure::signature("unknown signature algorithm"));
  // No signature covers the key id, so a match proves nothing by itself; it only gives a clearer
  // failure than a mismatch later.
  if (!std::equal(key.key_id.begin(), key.key_id.end(),
                  reinterpret_cast<const unsigned char*>(raw->data() + 2)))
    return unexpected(Failure::signature("the signature was made with another key"));
  // Points into raw, which must stay alive and unchanged until signed_part has been built.
  const auto* sig = reinterpret_cast<const unsigned char*>(raw->data() + 10);

  int verified;
  if (prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    verified = crypto_sign_verify_detached(sig, hash, sizeof hash, key.key.data());
  } else {
    verified = crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(data.data()),
                                           data.size(), key.key.data());
  }
  if (verified != 0) return unexpected(Failure::signature("the signature does not match the data"));

  // The global signature covers the text without its prefix, so one byte more or less here would
  // make the check below fail.
  std::string_view comment = rows[2].substr(kTrustedPrefix.size());
  auto global = base64_decode(rows[3]);
  if (!global || global->size() != crypto_sign_BYTES)
    return unexpected(Failure::signature("the global signature is malformed"));
  // The signed bytes are the 64 signature bytes followed by the comment. This ties the comment to
  // this very signature: a comment taken from another release's file does not match.
  std::string signed_part(reinterpret_cast<const char*>(sig), crypto_sign_BYTES);
  signed_part.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()),
                                  signed_part.size(), key.key.data()) != 0)
    return unexpected(Failure::signature("the trusted comment's signature does not match"));

  VerifiedSignature out{std::string(comment), signed_version(comment)};
  // The texts are compared as they stand, not by version precedence, so "1.2.0" and "1.2.0+5"
  // differ. A stated version must match even when require_version is false.
  if (out.signed_version && *out.signed_version != version)
    return unexpected(Failure::signature("the signature was made for another version"));
  if (!out.signed_version && require_version)
    return unexpected(Failure::signature("the signature states no version"));
  return out;
}

}  // namespace app_update
