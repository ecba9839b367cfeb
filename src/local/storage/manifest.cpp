// Backup manifests. The reader drives nlohmann's SAX parser itself instead of building a tree first: the
// tree parser keeps the last of two equal keys without a word and reports no positions for the errors
// found after parsing (a missing or mistyped field), both of which the manifest format needs.
#include "local/storage/manifest.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <system_error>

#include "common/path.hpp"
#include "common/uuid.hpp"
#include "local/error.hpp"
#include "local/storage/atomic.hpp"
#include "local/storage/paths.hpp"
#include "local/storage/stores.hpp"

namespace storage {
namespace {

using common::fail;
using common::Json;
using common::OrderedJson;
using common::Result;

// ---------------------------------------------------------------------------------------------------
// Positions

// Line and column of the last consumed byte, both from 1; the column counts bytes of that line.
std::string position_text(std::string_view text, std::size_t consumed) {
  // A count past the end is cut to the text, so the loop below never reads beyond it.
  consumed = std::min(consumed, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("line {} column {}", line, consumed - line_start);
}

// An input iterator over the bytes that counts how many the parser has taken, so that the SAX handler
// knows where each event ends.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The counter is reached through a pointer because the parser copies or moves its iterators:
  // whichever instance advances, the count lands in the one variable that the handler reads.
  CountingIterator(const char* at, std::size_t* taken) : at_(at), taken_(taken) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    ++*taken_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  std::size_t* taken_;
};

// ---------------------------------------------------------------------------------------------------
// Fields

enum class Want { u32, string, optional_string, boolean, files, any };

// One row of the tables that drive the reader. A row's index is also its bit in Frame::seen, so a
// table may not have more rows than an unsigned has bits.
struct Field {
  std::string_view key;
  Want want;
  bool required;
};

// Written order; the first missing required field in this order is the one reported.
constexpr std::array<Field, 11> kManifestFields{{
    {"version", Want::u32, true},
    {"backupId", Want::string, true},
    {"planId", Want::string, true},
    {"kind", Want::string, true},
    {"home", Want::string, true},
    {"createdAt", Want::string, true},
    {"agentId", Want::optional_string, false},
    {"status", Want::string, true},
    {"restored", Want::boolean, true},
    {"files", Want::files, true},
    {"stats", Want::any, true},
}};

// A field that is not required may be missing, and BackupEntry's default then stands. That is not
// the same as accepting null: "state" may be left out, but a null there is a type error, while the
// hashes accept both.
constexpr std::array<Field, 8> kEntryFields{{
    {"path", Want::string, true},
    {"backupName", Want::string, true},
    {"beforeHash", Want::optional_string, false},
    {"afterHash", Want::optional_string, false},
    {"existed", Want::boolean, true},
    {"database", Want::boolean, true},
    {"state", Want::string, false},
    {"sourceHash", Want::optional_string, false},
}};

template <std::size_t N>
int field_index(const std::array<Field, N>& fields, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].key == key) return static_cast<int>(i);
  }
  return -1;
}

std::string_view expected_text(Want want) {
  switch (want) {
    case Want::u32: return "u32";
    case Want::string: return "a string";
    case Want::optional_string: return "a string or null";
    case Want::boolean: return "a boolean";
    case Want::files: return "a sequence of backup entries";
    case Want::any: return "any value";
  }
  return "a value";
}

// A scalar as the SAX parser delivered it.
struct Scalar {
  // The kind decides which of the members below carries the value; the others keep their defaults.
  // The parser delivers integers without a minus sign as unsigned_integer and those with one as
  // integer.
  enum Kind { null, boolean, integer, unsigned_integer, floating, string } kind;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string s;

  // Only booleans and integers are quoted in error texts; the content of a string is left out, so
  // manifest text does not end up in messages.
  std::string describe() const {
    switch (kind) {
      case null: return "null";
      case boolean: return fmt::format("boolean `{}`", b);
      case integer: return fmt::format("integer `{}`", i);
      case unsigned_integer: return fmt::format("integer `{}`", u);
      case floating: return "floating point number";
      case string: return "string";
    }
    return "value";
  }
  Json to_json() const {
    switch (kind) {
      case null: return nullptr;
      case boolean: return b;
      case integer: return i;
      case unsigned_integer: return u;
      case floating: return f;
      case string: return s;
    }
    return nullptr;
  }
};

// ---------------------------------------------------------------------------------------------------
// The SAX handler

class ManifestReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // Both arguments are borrowed and must outlive the reader. The text is used for positions only;
  // the values come in through the events.
  ManifestReader(std::string_view text, const std::size_t* taken) : text_(text), taken_(taken) {}

  const std::optional<std::string>& error() const { return error_; }
  bool finished() const { return finished_; }
  // Moves the result out, so it is called once, and only after finished() has answered true.
  Manifest take() { return std::move(manifest_); }

  bool null() { return scalar(Scalar{Scalar::null}); }
  bool boolean(bool v) {
    Scalar s{Scalar::boolean};
    s.b = v;
    return scalar(std::move(s));
  }
  bool number_integer(number_integer_t v) {
    Scalar s{Scalar::integer};
    s.i = v;
    return scalar(std::move(s), true);
  }
  bool number_unsigned(number_unsigned_t v) {
    Scalar s{Scalar::unsigned_integer};
    s.u = v;
    return scalar(std::move(s), true);
  }
  bool number_float(number_float_t v, const string_t&) {
    Scalar s{Scalar::floating};
    s.f = v;
    return scalar(std::move(s), true);
  }
  bool string(string_t& v) {
    Scalar s{Scalar::string};
    s.s = std::move(v);
    return scalar(std::move(s));
  }
  // Part of the SAX interface nlohmann requires; JSON text has no binary values, so this is the
  // answer for completeness.
  bool binary(binary_t&) { return fail_at("binary values are not JSON", here()); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& key) {
    Frame& top = frames_.back();
    if (top.kind == Frame::any) {
      // One string is enough for all levels of nesting: the value follows its key at once, and a
      // nested container has its slot in the parent before its own first key arrives.
      any_key_ = std::move(key);
      return true;
    }
    if (top.kind == Frame::skip) return true;
    // A manifest or entry object.
    int index = top.kind == Frame::manifest ? field_index(kManifestFields, key) : field_index(kEntryFields, key);
    // Kept for the value event that follows, which finds its field through current_field().
    top.field = index;
    if (index < 0) return true;  // unknown keys are skipped
    unsigned bit = 1u << index;
    // "home" has index 4 and so bit 16; a second "home" in the same object finds the bit set and
    // ends the parse with "duplicate field `home`". Unknown keys have returned already, so they
    // may repeat.
    if (top.seen & bit) return fail_at(fmt::format("duplicate field `{}`", key), here());
    top.seen |= bit;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& e) {
    if (!error_) {
      // nlohmann's text reads "[json.exception.parse_error.101] parse error at line 1, column 5: <what>;
      // last read: '<bytes>'"; keep <what> (the bytes read may be anything) and give our own position.
      std::string message = e.what();
      if (auto at = message.find("column "); at != std::string::npos) {
        if (auto colon = message.find(": ", at); colon != std::string::npos) message.erase(0, colon + 2);
      }
      if (auto read = message.find("; last read: '"); read != std::string::npos) {
        auto expected = message.find("'; expected ", read);
        // Removes from "; last read" up to and including the closing quote, hence the + 1:
        // "invalid literal; last read: 'trx'; expected '}'" becomes "invalid literal; expected
        // '}'". Without an expected part, everything from "; last read" on goes.
        message.erase(read, expected == std::string::npos ? std::string::npos : expected + 1 - read);
      }
      error_ = fmt::format("{} at {}", message, position_text(text_, position));
    }
    return false;
  }

 private:
  // One level of the format being read. The whole tree below "stats" shares a single any frame,
  // with any_stack_ tracking its nesting, and an unknown container shares a single skip frame,
  // with depth tracking it.
  struct Frame {
    enum Kind { manifest, files, entry, any, skip } kind;
    int field = -1;      // manifest, entry: index of the current key's field, -1 for an unknown key
    unsigned seen = 0;   // manifest, entry: fields given so far
    std::size_t depth = 0;  // skip: open containers
  };

  std::size_t here() const { return *taken_; }
  // After a number the parser has already taken the byte that ends it; step back over it.
  std::size_t number_end() const {
    // In "{"version":1," the comma is byte 13 and already taken, so the count steps back to 12,
    // the digit. At the end of the input there is no such byte: the last one taken is a digit and
    // the count stays.
    std::size_t at = *taken_;
    if (at > 0 && at <= text_.size() && !(text_[at - 1] >= '0' && text_[at - 1] <= '9')) --at;
    return at;
  }

  bool fail_at(std::string message, std::size_t consumed) {
    // The first error wins. The false answered here goes back through the calling event to the
    // parser and stops it, so callers must pass it on.
    if (!error_) error_ = fmt::format("{} at {}", message, position_text(text_, consumed));
    return false;
  }
  bool wrong_type(std::string found, Want want, std::size_t consumed) {
    return fail_at(fmt::format("invalid type: {}, expected {}", found, expected_text(want)), consumed);
  }

  bool enter_depth() {
    // Counts containers of every kind, skipped ones included, so an unknown key cannot hide deeper
    // nesting than a known one. close() takes the level off again.
    if (++depth_ > common::kDefaultJsonDepth) return fail_at("recursion limit exceeded", here());
    return true;
  }

  // The field that the next value belongs to.
  const Field* current_field() const {
    const Frame& top = frames_.back();
    if (top.field < 0) return nullptr;
    return top.kind == Frame::manifest ? &kManifestFields[static_cast<std::size_t>(top.field)]
                                       : &kEntryFields[static_cast<std::size_t>(top.field)];
  }

  bool scalar(Scalar value, bool number = false) {
    std::size_t end = number ? number_end() : here();
    if (frames_.empty()) {
      return fail_at(fmt::format("invalid type: {}, expected a manifest object", value.describe()), end);
    }
    Frame& top = frames_.back();
    switch (top.kind) {
      case Frame::skip: return true;
      case Frame::any: add_any(value.to_json()); return true;
      case Frame::files:
        return fail_at(fmt::format("invalid type: {}, expected a backup entry object", value.describe()), end);
      case Frame::manifest:
      case Frame::entry: break;
    }
    const Field* field = current_field();
    // Only the value is dropped; the frame stays, and the next key sets a new field.
    if (field == nullptr) return true;  // value of an unknown key
    if (top.kind == Frame::manifest) return manifest_scalar(*field, std::move(value), end);
    return entry_scalar(*field, std::move(value), end);
  }

  // Checks a scalar against the field's type and answers it as text, flag or number.
  bool check_string(const Field& field, const Scalar& value, std::size_t end) {
    if (value.kind == Scalar::string) return true;
    // A null passes with value.s empty, so callers that store an optional field must look at the
    // kind to tell null from an empty string.
    if (field.want == Want::optional_string && value.kind == Scalar::null) return true;
    return wrong_type(value.describe(), field.want, end);
  }

  bool manifest_scalar(const Field& field, Scalar value, std::size_t end) {
    Manifest& m = manifest_;
    switch (field.want) {
      case Want::u32:
        if (value.kind == Scalar::unsigned_integer) {
          // 4294967295 is the largest version taken. One more fails here, -1 fails below as a
          // signed integer, and 1.0 arrives as floating and is a type error.
          if (value.u > 0xFFFFFFFFu) return fail_at(fmt::format("invalid value: integer `{}`, expected u32", value.u), end);
          m.version = static_cast<std::uint32_t>(value.u);
          return true;
        }
        if (value.kind == Scalar::integer) {
          return fail_at(fmt::format("invalid value: integer `{}`, expected u32", value.i), end);
        }
        return wrong_type(value.describe(), field.want, end);
      case Want::string:
      case Want::optional_string: {
        if (!check_string(field, value, end)) return false;
        // The key picks the member. A text field added to the table also needs a branch here, or
        // its value would be accepted and then dropped.
        if (field.key == "backupId") m.backup_id = std::move(value.s);
        else if (field.key == "planId") m.plan_id = std::move(value.s);
        else if (field.key == "kind") m.kind = std::move(value.s);
        else if (field.key == "home") m.home = fs::path(std::move(value.s));
        else if (field.key == "createdAt") m.created_at = std::move(value.s);
        else if (field.key == "status") m.status = std::move(value.s);
        else if (field.key == "agentId") {
          if (value.kind == Scalar::null) m.agent_id.reset();
          else m.agent_id = std::move(value.s);
        }
        return true;
      }
      case Want::boolean:
        if (value.kind != Scalar::boolean) return wrong_type(value.describe(), field.want, end);
        // "restored" is the only boolean in the manifest table, so the key is not looked at; a
        // second boolean field would need a choice here.
        m.restored = value.b;
        return true;
      case Want::files: return wrong_type(value.describe(), field.want, end);
      // Reached when "stats" is a plain value; an object or array goes through open() instead.
      case Want::any: m.stats = value.to_json(); return true;
    }
    return true;
  }

  bool entry_scalar(const Field& field, Scalar value, std::size_t end) {
    BackupEntry& e = entry_;
    switch (field.want) {
      case Want::string:
      case Want::optional_string: {
        if (!check_string(field, value, end)) return false;
        std::optional<std::string> text;
        if (value.kind == Scalar::string) text = std::move(value.s);
        // Dereferencing is valid for path, backupName and state because they are plain string
        // fields, for which check_string has refused null. The hashes take the optional itself, so
        // null clears them.
        if (field.key == "path") e.path = fs::path(std::move(*text));
        else if (field.key == "backupName") e.backup_name = std::move(*text);
        else if (field.key == "state") e.state = std::move(*text);
        else if (field.key == "beforeHash") e.before_hash = std::move(text);
        else if (field.key == "afterHash") e.after_hash = std::move(text);
        else if (field.key == "sourceHash") e.source_hash = std::move(text);
        return true;
      }
      case Want::boolean:
        if (value.kind != Scalar::boolean) return wrong_type(value.describe(), field.want, end);
        if (field.key == "existed") e.existed = value.b;
        else e.database = value.b;
        return true;
      default: return wrong_type(value.describe(), field.want, end);
    }
  }

  void add_any(Json value) {
    Json* parent = any_stack_.back();
    // Inside stats a repeated key is no error: the later value replaces the earlier one.
    if (parent->is_object()) (*parent)[any_key_] = std::move(value);
    else parent->push_back(std::move(value));
  }

  // A container opens: an object when object is true, else an array.
  bool open(bool object) {
    if (!enter_depth()) return false;
    std::string_view found = object ? "map" : "sequence";
    if (frames_.empty()) {
      if (!object) return fail_at("invalid type: sequence, expected a manifest object", here());
      frames_.push_back({Frame::manifest});
      return true;
    }
    // This reference is invalidated by a push_back on frames_, so each branch that pushes returns
    // without touching top again.
    Frame& top = frames_.back();
    switch (top.kind) {
      case Frame::skip: ++top.depth; return true;
      case Frame::any: {
        Json* parent = any_stack_.back();
        Json fresh = object ? Json::object() : Json::array();
        if (parent->is_object()) {
          Json& slot = (*parent)[any_key_];
          slot = std::move(fresh);
          // The stored pointer stays valid because a container gets no new elements while one of
          // its children is open; the next element comes only after close() has popped the child's
          // pointer.
          any_stack_.push_back(&slot);
        } else {
          parent->push_back(std::move(fresh));
          any_stack_.push_back(&parent->back());
        }
        return true;
      }
      case Frame::files:
        if (!object) return fail_at("invalid type: sequence, expected a backup entry object", here());
        // A fresh entry for each object, so that an optional hash or state left out here does not
        // keep the value of the entry before it.
        entry_ = BackupEntry{};
        frames_.push_back({Frame::entry});
        return true;
      case Frame::manifest:
      case Frame::entry: break;
    }
    const Field* field = current_field();
    if (field == nullptr) {
      // Depth starts at 1 for the container just opened. For an unknown key with the value
      // {"a":[1]} it goes 1, 2, 1, 0, and at 0 close() removes the frame.
      frames_.push_back({Frame::skip, -1, 0, 1});
      return true;
    }
    // An object in place of the array fails this test and falls through to the last line: "invalid
    // type: map, expected a sequence of backup entries".
    if (top.kind == Frame::manifest && field->want == Want::files && !object) {
      manifest_.files.clear();
      frames_.push_back({Frame::files});
      return true;
    }
    if (field->want == Want::any) {
      manifest_.stats = object ? Json::object() : Json::array();
      // The root of the tree is the first pointer, so the stack runs empty exactly when the
      // container opened here closes, and that ends the any frame.
      any_stack_.assign(1, &manifest_.stats);
      frames_.push_back({Frame::any});
      return true;
    }
    return wrong_type(std::string(found), field->want, here());
  }

  bool close() {
    // Matches enter_depth() for the container now ending, whatever its frame kind.
    --depth_;
    Frame& top = frames_.back();
    switch (top.kind) {
      case Frame::skip:
        if (--top.depth == 0) frames_.pop_back();
        return true;
      case Frame::any:
        any_stack_.pop_back();
        if (any_stack_.empty()) frames_.pop_back();
        return true;
      case Frame::files: frames_.pop_back(); return true;
      case Frame::entry: {
        // Checked before the entry is stored, so files holds only entries with all their required
        // fields. The reported position is that of the closing brace.
        if (!check_missing(kEntryFields, top.seen)) return false;
        manifest_.files.push_back(std::move(entry_));
        frames_.pop_back();
        return true;
      }
      case Frame::manifest:
        if (!check_missing(kManifestFields, top.seen)) return false;
        frames_.pop_back();
        // Set only here, once the outermost object is closed and complete; parse_manifest relies
        // on it to tell a whole manifest from a cut-off one.
        finished_ = true;
        return true;
    }
    return true;
  }

  template <std::size_t N>
  bool check_missing(const std::array<Field, N>& fields, unsigned seen) {
    for (std::size_t i = 0; i < N; ++i) {
      // An entry of just {"path":"a"} has seen = 1, so the check passes index 0 and reports
      // "missing field `backupName`" for index 1.
      if (fields[i].required && !(seen & (1u << i))) {
        return fail_at(fmt::format("missing field `{}`", fields[i].key), here());
      }
    }
    return true;
  }

  std::string_view text_;
  const std::size_t* taken_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  // The open containers below "stats", outermost first; they point into manifest_ and are not
  // owned.
  std::vector<Json*> any_stack_;
  std::string any_key_;
  Manifest manifest_;
  // The entry being read; close() moves it into manifest_.files.
  BackupEntry entry_;
  std::optional<std::string> error_;
  bool finished_ = false;
};

// The bytes of a manifest: the rules of read_small with the manifest's own size bound. A FIFO, folder,
// socket or device in the manifest's place is a damaged backup like a manifest with bad bytes; a link
// keeps the error of a link.
Result<std::optional<std::string>> read_manifest_bytes(const fs::path& path) {
  auto bytes = read_small(path, kManifestReadLimit, "backup_corrupt: Manifest exceeds 64 MiB limit");
  // The file type is looked up only after a failed read, to pick the error text. An empty optional
  // is no failure: it passes through, and manifest_in_directory turns it into "backup_missing".
  if (!bytes) {
    struct ::stat st{};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
      return fail("backup_corrupt: Manifest is not a regular file");
  }
  return bytes;
}

// Exactly the four blanks JSON allows; isspace would also take vertical tab and form feed.
bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Result<std::string> entry_path_text(const fs::path& path) {
  auto text = common::path_text(path);
  if (!text) return fail("backup_failed: path contains invalid UTF-8 characters");
  return *text;
}

// Writes an explicit null instead of leaving the key out; the reader takes both as no value.
OrderedJson optional_text(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

// Compared exactly, so a status with other spelling or letter case counts as not restorable.
// connection_backups filters its chain with this.
bool restorable_status(std::string_view status) {
  return status == backup_status::applying || status == backup_status::completed ||
         status == backup_status::restore_required;
}

// The counterpart of parse_manifest: the keys written here must match the field tables, and each
// required field must be written, or the result could not be read back. A path that cannot be
// given as text fails the whole manifest.
Result<std::string> serialize_manifest(const Manifest& m) {
  ZEPTU_ASSIGN_OR_RETURN(const std::string home, entry_path_text(m.home));
  OrderedJson files = OrderedJson::array();
  for (const auto& e : m.files) {
    ZEPTU_ASSIGN_OR_RETURN(const std::string path, entry_path_text(e.path));
    OrderedJson entry = OrderedJson::object();
    entry["path"] = path;
    entry["backupName"] = e.backup_name;
    entry["beforeHash"] = optional_text(e.before_hash);
    entry["afterHash"] = optional_text(e.after_hash);
    entry["existed"] = e.existed;
    entry["database"] = e.database;
    entry["state"] = e.state;
    entry["sourceHash"] = optional_text(e.source_hash);
    files.push_back(std::move(entry));
  }
  OrderedJson out = OrderedJson::object();
  out["version"] = m.version;
  out["backupId"] = m.backup_id;
  out["planId"] = m.plan_id;
  out["kind"] = m.kind;
  out["home"] = home;
  out["createdAt"] = m.created_at;
  out["agentId"] = optional_text(m.agent_id);
  out["status"] = m.status;
  out["restored"] = m.restored;
  out["files"] = std::move(files);
  out["stats"] = OrderedJson(m.stats);  // a sorted object keeps its sorted order
  auto text = common::to_pretty(out);
  if (!text) return fail(local::error("backup_failed", text.error()));
  return text;
}

Result<Manifest> parse_manifest(std::string_view bytes) {
  // Shared by the iterators, which raise it, and the reader, which turns it into positions;
  // afterwards it tells where the manifest's object ended.
  std::size_t taken = 0;
  ManifestReader reader(bytes, &taken);
  CountingIterator first(bytes.data(), &taken), last(bytes.data() + bytes.size(), &taken);
  bool ok = false;
  try {
    // Not strict: the parser stops after the first value and the rest is checked below, so that
    // trailing text gets its own message.
    ok = Json::sax_parse(first, last, &reader, nlohmann::json::input_format_t::json, false);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // The reader's own error comes first because it says what was wrong and where; the end-of-input
  // text is only for a parse that stopped without one.
  if (reader.error()) return fail(*reader.error());
  if (!ok || !reader.finished()) return fail(fmt::format("EOF while parsing a value at {}", position_text(bytes, taken)));
  for (std::size_t i = taken; i < bytes.size(); ++i) {
    // position_text takes a count of bytes, hence i + 1. After a one-line manifest of 300 bytes
    // followed by a blank and an x, the x has index 301 and is reported at column 302.
    if (!json_blank(bytes[i])) return fail(fmt::format("trailing characters at {}", position_text(bytes, i + 1)));
  }
  return reader.take();
}

// Accepts a name that comes to exactly one ordinary component. "a.db" passes; "" has none, "a/b"
// and "./a" have two, and ".." has one that is not plain. Empty parts and later "." parts do not
// count, so "a/" passes like "a".
bool safe_backup_name(std::string_view name) {
  std::size_t components = 0;
  bool plain = true;
  std::size_t at = 0;
  if (!name.empty() && name.front() == '/') {
    ++components;  // the root is a component of its own
    plain = false;
    at = 1;
  }
  bool first_part = at == 0;
  // The bound is inclusive because after a trailing slash at equals the size; substr then gives an
  // empty part and the loop ends.
  while (at <= name.size()) {
    std::size_t slash = name.find('/', at);
    std::string_view part = name.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!part.empty()) {
      if (part == ".") {
        if (first_part) {
          ++components;
          plain = false;
        }
      } else {
        ++components;
        if (part == "..") plain = false;
      }
    }
    first_part = false;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return components == 1 && plain;
}

Result<void> save_manifest(const fs::path& backup_dir, const Manifest& manifest) {
  // The text is complete before anything is written, so a manifest that cannot be serialized
  // leaves the file on disk untouched.
  ZEPTU_ASSIGN_OR_RETURN(const std::string bytes, serialize_manifest(manifest));
  return atomic_bytes(backup_dir / kManifestFile, bytes);
}

Result<BackupFolder> manifest_in_directory(std::string_view backup_id, const fs::path& backup_dir) {
  ZEPTU_TRY(home_path_of(backup_dir));
  ZEPTU_ASSIGN_OR_RETURN(const std::optional<std::string> bytes,
                         read_manifest_bytes(backup_dir / kManifestFile));
  if (!bytes) return fail("backup_missing: Backup not found");
  auto manifest = parse_manifest(*bytes);
  if (!manifest) return fail(local::error("backup_corrupt", manifest.error()));
  // The identifier inside the file must equal the requested one byte for byte, so a manifest
  // copied into another backup's folder is refused.
  if (manifest->version != kManifestVersion || manifest->backup_id != backup_id) {
    return fail("backup_corrupt: Backup metadata does not match");
  }
  // A single bad name refuses the whole backup, so callers that get a BackupFolder need not repeat
  // this check on its entries.
  for (const auto& entry : manifest->files) {
    if (!safe_backup_name(entry.backup_name)) return fail("unsafe_backup: Invalid backup source");
  }
  return BackupFolder{backup_dir, std::move(*manifest)};
}

Result<BackupFolder> read_manifest(std::string_view backup_id, const fs::path& data_dir) {
  // Comes before the identifier is joined to a path: text with separators or ".." is no UUID and
  // so cannot lead out of the backup folder.
  if (!common::parse_uuid(backup_id)) return fail("invalid_input: Invalid backup identifier");
  ZEPTU_ASSIGN_OR_RETURN(const std::vector<fs::path> stores, backup_stores(data_dir));
  for (const auto& store : stores) {
    fs::path folder = store / "native-backups" / std::string(backup_id);
    std::error_code ec;
    bool exists = fs::exists(folder, ec);
    if (ec) return fail(local::error("read_failed", system_text(ec)));
    // The first store that has the folder decides, even when its manifest then fails; later copies
    // are not tried, the same rule backup_summaries follows.
    if (exists) return manifest_in_directory(backup_id, folder);
  }
  return fail("backup_missing: Backup not found");
}

}  // namespace storage
