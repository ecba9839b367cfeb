// The shape of a property list, checked before libplist reads it. Written by hand because no library does
// it: libplist builds the whole tree at once, makes a new copy of an object for every reference to it (so
// a binary list whose arrays name the same child twice grows as 2 to the power of its depth), reads
// binary nesting recursively and frees every tree recursively. This walk reads the binary object table
// the way libplist does, without expanding anything, and scans the tags of an XML list.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/plist.hpp"

namespace platform {
namespace {

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr std::size_t kTrailerBytes = 32;

common::Result<void> damaged() { return common::fail("property list's object table is damaged"); }
common::Result<void> too_large() { return common::fail("property list expands beyond its bound"); }
common::Result<void> too_deep() { return common::fail("property list is nested too deeply"); }

std::uint64_t big_endian(std::string_view bytes, std::uint64_t at, unsigned width) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

bool usual_width(unsigned width) { return width == 1 || width == 2 || width == 4 || width == 8; }

// What the tree holds below one object once libplist has expanded it.
struct Expanded {
  std::uint64_t values = 0;   // the object itself and every value below it
  std::uint64_t payload = 0;  // bytes of strings and data, each copy counted
  std::uint64_t depth = 0;    // levels of containers, the object's own included
};

// One object of the table: a scalar with its bytes, or a container with the place of its references.
struct Object {
  bool container = false;
  std::uint64_t payload = 0;
  std::uint64_t refs_at = 0;
  std::uint64_t refs = 0;  // a dictionary's keys and values
};

class BinaryList {
 public:
  explicit BinaryList(std::string_view bytes) : bytes_(bytes) {}

  common::Result<void> check() {
    if (bytes_.size() < kBinaryMagic.size() + kTrailerBytes + 1) return damaged();
    const std::uint64_t trailer = bytes_.size() - kTrailerBytes;
    offset_size_ = static_cast<unsigned char>(bytes_[trailer + 6]);
    ref_size_ = static_cast<unsigned char>(bytes_[trailer + 7]);
    count_ = big_endian(bytes_, trailer + 8, 8);
    const std::uint64_t root = big_endian(bytes_, trailer + 16, 8);
    table_ = big_endian(bytes_, trailer + 24, 8);
    if (!usual_width(offset_size_) || !usual_width(ref_size_)) return damaged();
    if (count_ == 0 || root >= count_) return damaged();
    // More objects than values allowed: the list cannot be within the bound unless some are never used,
    // which no writer makes.
    if (count_ > kMaxPlistValues) return too_large();
    if (table_ < kBinaryMagic.size() || table_ > trailer || count_ > (trailer - table_) / offset_size_)
      return damaged();
    return walk(root);
  }

 private:
  // A count that does not fit the marker's low four bits follows it as an integer object.
  std::optional<std::uint64_t> count_at(std::uint64_t& at, unsigned low) const {
    if (low != 0x0f) return low;
    if (at >= table_) return std::nullopt;
    const auto marker = static_cast<unsigned char>(bytes_[at]);
    if ((marker & 0xf0) != 0x10 || (marker & 0x0f) > 3) return std::nullopt;
    const unsigned width = 1u << (marker & 0x0f);
    if (table_ - at - 1 < width) return std::nullopt;
    const std::uint64_t count = big_endian(bytes_, at + 1, width);
    at += 1 + width;
    return count;
  }

  // The object at its offset, read as libplist reads it; none when it reaches past the object table or
  // has a kind that libplist does not read.
  std::optional<Object> object(std::uint64_t index) const {
    const std::uint64_t at = big_endian(bytes_, table_ + index * offset_size_, offset_size_);
    if (at < kBinaryMagic.size() || at >= table_) return std::nullopt;
    const auto marker = static_cast<unsigned char>(bytes_[at]);
    const unsigned low = marker & 0x0f;
    std::uint64_t next = at + 1;
    Object out;
    std::uint64_t extent = 0;
    switch (marker >> 4) {
      case 0x0:  // null, booleans, fill
        break;
      case 0x1:  // integer
        if (low > 4) return std::nullopt;
        extent = 1u << low;
        break;
      case 0x2:  // real
        if (low > 3) return std::nullopt;
        extent = 1u << low;
        break;
      case 0x3:  // date
        if (low != 3) return std::nullopt;
        extent = 8;
        break;
      case 0x8:  // UID
        extent = low + 1;
        break;
      case 0x4:    // data
      case 0x5: {  // ASCII string
        const auto length = count_at(next, low);
        if (!length) return std::nullopt;
        extent = out.payload = *length;
        break;
      }
      case 0x6: {  // UTF-16 string, up to three bytes of UTF-8 for each unit
        const auto units = count_at(next, low);
        if (!units || *units > table_) return std::nullopt;
        extent = *units * 2;
        out.payload = *units * 3;
        break;
      }
      case 0xA:    // array
      case 0xC:    // set
      case 0xD: {  // dictionary: its keys, then its values
        const auto items = count_at(next, low);
        if (!items || *items > table_) return std::nullopt;
        out.container = true;
        out.refs = (marker >> 4) == 0xD ? *items * 2 : *items;
        out.refs_at = next;
        if (out.refs > table_ / ref_size_) return std::nullopt;
        extent = out.refs * ref_size_;
        break;
      }
      default:
        return std::nullopt;
    }
    if (next > table_ || extent > table_ - next) return std::nullopt;
    return out;
  }

  // Depth first from the root with a stack of its own, each object expanded once and its totals kept for
  // the other references to it; an object met again on the way down is a cycle.
  common::Result<void> walk(std::uint64_t root) {
    enum : unsigned char { unseen, open, done };
    std::vector<unsigned char> state(count_, unseen);
    std::vector<Expanded> totals(count_);
    struct Frame {
      std::uint64_t index;
      Object object;
      std::uint64_t next = 0;
      Expanded below;
    };
    std::vector<Frame> stack;
    Expanded result;
    // Adds one finished value to the container above it, or makes it the result at the root.
    auto add = [&](const Expanded& value) -> common::Result<void> {
      Expanded& into = stack.empty() ? result : stack.back().below;
      into.values += value.values;
      into.payload += value.payload;
      if (value.depth > into.depth) into.depth = value.depth;
      if (into.values > kMaxPlistValues || into.payload > kMaxPlistPayload) return too_large();
      return {};
    };
    // Expands the object, or opens it when it is a container.
    auto enter = [&](std::uint64_t index) -> common::Result<void> {
      if (state[index] == done) return add(totals[index]);
      if (state[index] == open) return damaged();
      auto found = object(index);
      if (!found) return damaged();
      if (!found->container) {
        state[index] = done;
        totals[index] = Expanded{1, found->payload, 0};
        return add(totals[index]);
      }
      if (stack.size() >= kMaxPlistDepth) return too_deep();
      state[index] = open;
      stack.push_back(Frame{index, *found});
      return {};
    };
    ZEPTU_TRY(enter(root));
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next < frame.object.refs) {
        const std::uint64_t child = big_endian(bytes_, frame.object.refs_at + frame.next * ref_size_, ref_size_);
        ++frame.next;
        if (child >= count_) return damaged();
        ZEPTU_TRY(enter(child));
        continue;
      }
      const Expanded value{frame.below.values + 1, frame.below.payload, frame.below.depth + 1};
      const std::uint64_t index = frame.index;
      stack.pop_back();
      state[index] = done;
      totals[index] = value;
      ZEPTU_TRY(add(value));
    }
    return {};
  }

  std::string_view bytes_;
  unsigned offset_size_ = 0, ref_size_ = 0;
  std::uint64_t count_ = 0, table_ = 0;
};

// The tags of an XML list: every element counts as a value and nests one level. Comments, processing
// instructions and character data are passed over; a document type with an internal subset, a tag that
// holds "<", a quoted attribute value that holds "<", ">" or "/", and anything left unclosed are refused,
// so that no reading of the tags nests deeper than this one counts.
common::Result<void> check_xml(std::string_view text) {
  std::uint64_t depth = 0, values = 0;
  std::size_t at = 0;
  auto skip_to = [&](std::string_view end, std::size_t from) -> bool {
    const std::size_t found = text.find(end, from);
    if (found == std::string_view::npos) return false;
    at = found + end.size();
    return true;
  };
  const auto unreadable = [] { return common::fail("property list cannot be parsed"); };
  while ((at = text.find('<', at)) != std::string_view::npos) {
    const std::string_view rest = text.substr(at);
    if (rest.starts_with("<!--")) {
      if (!skip_to("-->", at + 4)) return unreadable();
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      if (!skip_to("]]>", at + 9)) return unreadable();
      continue;
    }
    if (rest.starts_with("<?")) {
      if (!skip_to("?>", at + 2)) return unreadable();
      continue;
    }
    if (rest.starts_with("<!")) {
      const std::size_t end = text.find('>', at);
      if (end == std::string_view::npos) return unreadable();
      const std::string_view declaration = text.substr(at + 2, end - at - 2);
      if (declaration.find_first_of("[<") != std::string_view::npos) return unreadable();
      at = end + 1;
      continue;
    }
    const bool closing = rest.starts_with("</");
    std::size_t end = at + (closing ? 2 : 1);
    char quote = 0;
    for (; end < text.size(); ++end) {
      const char c = text[end];
      if (quote != 0) {
        if (c == quote) quote = 0;
        else if (c == '<' || c == '>' || c == '/') return unreadable();
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '<') {
        return unreadable();
      } else if (c == '>') {
        break;
      }
    }
    if (end == text.size()) return unreadable();
    if (closing) {
      if (depth == 0) return unreadable();
      --depth;
    } else {
      if (++values > kMaxPlistValues) return too_large();
      if (text[end - 1] != '/' && ++depth > kMaxPlistDepth) return too_deep();
    }
    at = end + 1;
  }
  return {};
}

}  // namespace

common::Result<void> check_plist_shape(std::string_view bytes) {
  // libplist takes every list that does not start with the binary magic for XML.
  if (bytes.starts_with("bplist")) {
    if (!bytes.starts_with(kBinaryMagic)) return damaged();
    return BinaryList(bytes).check();
  }
  return check_xml(bytes);
}

}  // namespace platform
