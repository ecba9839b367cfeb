#include "local/history/scan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/fd.hpp"
#include "common/json.hpp"
#include "common/sha256.hpp"
#include "common/unicode.hpp"
#include "local/error.hpp"
#include "local/history/history.hpp"
#include "local/history/json_accept.hpp"
#include "local/storage/fault.hpp"
#include "local/storage/paths.hpp"

namespace history {
namespace {

constexpr std::string_view kSessionMeta = "session_meta";

bool contains(std::string_view haystack, std::string_view needle) {
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A \u00XX escape may spell a letter of "session_meta" (the only way the word can be absent from the raw
// bytes of a line whose "type" decodes to it).
bool has_letter_escape(std::string_view body) {
  static constexpr std::string_view kLead = "\\u00";
  std::size_t from = 0;
  while (from < body.size()) {
    const void* hit = ::memmem(body.data() + from, body.size() - from, kLead.data(), kLead.size());
    if (hit == nullptr) return false;
    std::size_t at = static_cast<const char*>(hit) - body.data();
    if (at + 6 <= body.size()) {
      int hi = hex_value(body[at + 4]), lo = hex_value(body[at + 5]);
      if (hi >= 0 && lo >= 0 && kSessionMeta.find(static_cast<char>(hi * 16 + lo)) != std::string_view::npos)
        return true;
    }
    from = at + 1;
  }
  return false;
}

// Only the bytes tab, line feed, form feed, carriage return and space.
bool blank_bytes(std::string_view body) {
  for (char c : body)
    if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') return false;
  return true;
}

// A session record whose payload names another provider than ours, by its fields read unescaped.
bool rewritten_provider(const RecordFields& fields) {
  return fields.type == kSessionMeta && fields.payload_object && fields.provider && !common::is_blank(*fields.provider) &&
         *fields.provider != kProvider;
}

}  // namespace

bool may_be_session_meta(std::string_view body) {
  return contains(body, kSessionMeta) || has_letter_escape(body);
}

common::Result<LineVerdict> examine_body(std::string_view body, std::string_view fallback_id) {
  using Kind = LineVerdict::Kind;
  LineVerdict verdict;
  if (blank_bytes(body)) {
    verdict.kind = Kind::blank;
    return verdict;
  }
  // Every line is judged by the acceptor (the tree reader is lenient about a NUL byte after the value),
  // which also notes the record's type and provider; only a record to rewrite, or one whose fields are
  // written with escapes and may be one, gets a tree.
  RecordFields fields;
  if (!accept_json(body, fields)) {
    verdict.kind = Kind::unparsable;
    return verdict;
  }
  verdict.kind = Kind::kept;
  if (fields.unsure ? !may_be_session_meta(body) : !rewritten_provider(fields)) return verdict;
  auto parsed = common::parse_json(body);
  if (!parsed) {
    verdict.kind = Kind::unparsable;
    return verdict;
  }
  common::Json& value = *parsed;
  auto type = common::string_member(value, "type");
  if (!type || *type != kSessionMeta) return verdict;
  auto payload = value.find("payload");
  if (payload == value.end() || !payload->is_object()) return verdict;
  auto provider = common::string_member(*payload, "model_provider");
  if (!provider || common::is_blank(*provider) || *provider == kProvider) return verdict;

  auto id = common::string_member(*payload, "id");
  (*payload)["model_provider"] = kProvider;
  auto text = common::to_compact(value);
  if (!text) return common::fail(local::error("invalid_jsonl", text.error()));
  verdict.kind = Kind::candidate;
  verdict.rewritten = std::move(*text);
  verdict.id = id ? std::move(*id) : std::string(fallback_id);
  return verdict;
}

namespace {

// Splits the stream into lines and examines each; the line being assembled across reads is kept only
// while it is within max_line and while the file has no unparsable line yet.
class LineScanner {
 public:
  LineScanner(std::string_view fallback_id, std::size_t max_line) : fallback_id_(fallback_id), max_line_(max_line) {}

  common::Result<void> feed(std::string_view chunk) {
    while (!chunk.empty()) {
      const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
      if (nl == nullptr) {
        append(chunk);
        return {};
      }
      std::size_t len = static_cast<const char*>(nl) - chunk.data() + 1;
      std::string_view piece = chunk.substr(0, len);
      chunk.remove_prefix(len);
      if (pending_len_ == 0) {
        ZEPTU_TRY(line(piece, piece.size(), false));
      } else {
        append(piece);
        ZEPTU_TRY(end_pending());
      }
    }
    return {};
  }

  common::Result<StreamScan> finish() {
    if (pending_len_ > 0) ZEPTU_TRY(end_pending());
    result_.bytes = offset_;
    if (result_.unparsable == 0) {
      result_.hash_before = before_.final_hex();
      result_.hash_after = after_ ? after_->final_hex() : result_.hash_before;
    }
    return std::move(result_);
  }

 private:
  bool skipping() const { return result_.unparsable > 0; }

  void append(std::string_view piece) {
    pending_len_ += piece.size();
    if (oversized_ || skipping()) return;
    if (pending_len_ > max_line_) {
      oversized_ = true;
      std::string().swap(pending_);
      return;
    }
    pending_.append(piece);
  }

  common::Result<void> end_pending() {
    auto r = line(pending_, pending_len_, oversized_);
    pending_.clear();
    pending_len_ = 0;
    oversized_ = false;
    return r;
  }

  // One whole line as read (terminator included); `length` is its length even when it was not kept.
  common::Result<void> line(std::string_view bytes, std::uint64_t length, bool oversized) {
    std::uint64_t start = offset_;
    offset_ += length;
    if (skipping()) return {};
    if (oversized || length > max_line_) {
      ++result_.unparsable;
      return {};
    }
    std::string_view terminator;
    if (bytes.size() >= 2 && bytes.ends_with("\r\n")) terminator = bytes.substr(bytes.size() - 2);
    else if (bytes.ends_with('\n')) terminator = bytes.substr(bytes.size() - 1);
    std::string_view body = bytes.substr(0, bytes.size() - terminator.size());

    ZEPTU_ASSIGN_OR_RETURN(LineVerdict verdict, examine_body(body, fallback_id_));
    switch (verdict.kind) {
      case LineVerdict::Kind::unparsable:
        ++result_.unparsable;
        return {};
      case LineVerdict::Kind::blank:
      case LineVerdict::Kind::kept:
        before_.update(bytes);
        if (after_) after_->update(bytes);
        return {};
      case LineVerdict::Kind::candidate: break;
    }
    storage::LinePatch patch;
    patch.replacement = std::move(verdict.rewritten);
    patch.replacement.append(terminator);
    patch.replacement.shrink_to_fit();  // kept in the plan until the apply
    patch.start = start;
    patch.end = start + length;
    // Up to the first patch both readings are the same bytes, hashed once.
    if (!after_) after_.emplace(before_.copy());
    before_.update(bytes);
    after_->update(patch.replacement);
    result_.patches.push_back(std::move(patch));
    result_.ids.push_back(std::move(verdict.id));
    return {};
  }

  std::string_view fallback_id_;
  std::size_t max_line_;
  std::string pending_;
  std::uint64_t pending_len_ = 0;
  bool oversized_ = false;
  std::uint64_t offset_ = 0;
  common::Sha256 before_;                // the bytes as read
  std::optional<common::Sha256> after_;  // the bytes as patched, from the first patch on
  StreamScan result_;
};

}  // namespace

common::Result<StreamScan> scan_stream(int fd, std::string_view fallback_id, std::size_t max_line) {
  LineScanner scanner(fallback_id, max_line);
  char buffer[kReadBuffer];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(local::os_error("read_failed", errno));
    }
    if (n == 0) break;
    ZEPTU_TRY(scanner.feed(std::string_view(buffer, static_cast<std::size_t>(n))));
  }
  return scanner.finish();
}

namespace {

constexpr std::string_view kChanged = "plan_stale: Session changed during scan";

}  // namespace

common::Result<SessionScan> scan_session(const fs::path& path, std::size_t max_line) {
  ZEPTU_TRY(storage::check_no_nul(path));
  auto opened = common::open_regular_file(path, common::FollowLinks::no);
  if (!opened) {
    switch (opened.error().kind) {
      case common::OpenFault::missing: return common::fail("plan_stale: Session file disappeared");
      case common::OpenFault::symlink: return common::fail("unsafe_path: Symbolic-link targets are not supported");
      case common::OpenFault::not_regular: return common::fail(std::string(kChanged));  // listed as a regular file
      case common::OpenFault::failed: break;
    }
    return common::fail(local::os_error("read_failed", opened.error().error));
  }
  const struct ::stat& at_open = opened->status;
  std::string fallback_id = lossy_text(path);
  ZEPTU_ASSIGN_OR_RETURN(StreamScan streamed, scan_stream(opened->fd.get(), fallback_id, max_line));

  SessionScan scan;
  if (streamed.unparsable > 0) {
    scan.skipped = true;
    return scan;
  }
  ZEPTU_TRY(storage::fault::point("scan_session_streamed"));
  struct ::stat at_end{}, named{};
  if (::fstat(opened->fd.get(), &at_end) != 0) return common::fail(local::os_error("read_failed", errno));
  if (::lstat(path.c_str(), &named) != 0 && errno != ENOENT && errno != ENOTDIR)
    return common::fail(local::os_error("read_failed", errno));
  if (!storage::same_file_status(at_open, at_end) || !storage::same_file_status(at_open, named) ||
      streamed.bytes != static_cast<std::uint64_t>(at_open.st_size))
    return common::fail(std::string(kChanged));
  if (streamed.patches.empty()) return scan;
  scan.hash_before = std::move(streamed.hash_before);
  scan.hash_after = std::move(streamed.hash_after);
  scan.patches = std::move(streamed.patches);
  scan.ids = std::move(streamed.ids);
  return scan;
}

std::string lossy_text(const fs::path& path) { return common::utf8_lossy(path.native()); }

}  // namespace history
