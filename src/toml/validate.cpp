// The judgement of the TOML reader of libtomlplusplus: whether a text is TOML, and the fingerprint of
// what it reads, to be compared with that of the document's own index of items.
#include "toml/reader.hpp"

#include "toml/validate.hpp"

#include <cmath>
#include <cstring>
#include <utility>
#include <string>

#include <fmt/format.h>

#include "toml/detail.hpp"

namespace ztoml::detail {

namespace {

constexpr std::uint64_t kSeedA = 0x243F6A8885A308D3ull, kSeedB = 0x13198A2E03707344ull;

std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Two independent 64-bit hashes of some bytes in one pass, each seeded.
std::pair<std::uint64_t, std::uint64_t> hash_bytes(std::uint64_t a, std::uint64_t b, std::string_view bytes) {
  a = mix(a ^ bytes.size());
  b = mix(b + bytes.size());
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    a = (a ^ word) * 0x9E3779B97F4A7C15ull;
    a ^= a >> 32;
    b = (b + word) * 0xC2B2AE3D27D4EB4Full;
    b ^= b >> 29;
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
  return {mix(a ^ tail), mix(b + tail + 0xA5A5A5A5A5A5A5A5ull)};
}

// What an item is, as the reader tells tables, arrays and the kinds of values apart.
enum class Tag : std::uint64_t { table = 1, array, string, integer, floating, boolean, date, time, local_datetime, offset_datetime };

// Where an item is: a hash of the path from the root, in two independent lanes.
struct Place {
  std::uint64_t a = kSeedA, b = kSeedB;
  Place member(std::string_view key) const {
    const auto [x, y] = hash_bytes(a, b, key);
    return {x, y};
  }
  Place element(std::size_t index) const { return {mix(a ^ mix(index + 1)), mix(b ^ mix(~index))}; }
};

struct Summer {
  Fingerprint sum;
  void add(const Place& place, Tag tag, std::string_view value) {
    const auto t = static_cast<std::uint64_t>(tag);
    const auto [x, y] = hash_bytes(mix(place.a ^ t), mix(place.b + t), value);
    sum.a += x;
    sum.b += y;
    ++sum.count;
  }
  void add_number(const Place& place, Tag tag, std::uint64_t bits) {
    char bytes[8];
    std::memcpy(bytes, &bits, 8);
    add(place, tag, std::string_view(bytes, 8));
  }
  void add_size(const Place& place, Tag tag, std::size_t size) { add_number(place, tag, size); }
  void add_float(const Place& place, double value) {
    std::uint64_t bits;
    if (std::isnan(value)) {
      bits = 0x7FF8000000000000ull;  // every NaN is one value to the reader
    } else {
      std::memcpy(&bits, &value, 8);
    }
    add_number(place, Tag::floating, bits);
  }

  // Dates and times by their fields, as the reader holds them.
  void add_datetime(const Place& place, const toml::node& node) {
    std::string fields;
    auto date = [&](const toml::date& d) { fields += fmt::format("{}-{}-{}", d.year, d.month, d.day); };
    auto time = [&](const toml::time& t) { fields += fmt::format("T{}:{}:{}.{}", t.hour, t.minute, t.second, t.nanosecond); };
    if (const auto* d = node.as_date()) {
      date(d->get());
      add(place, Tag::date, fields);
    } else if (const auto* t = node.as_time()) {
      time(t->get());
      add(place, Tag::time, fields);
    } else if (const auto* dt = node.as_date_time()) {
      const toml::date_time& v = dt->get();
      date(v.date);
      time(v.time);
      if (v.offset) {
        fields += fmt::format("{:+}", v.offset->minutes);
        add(place, Tag::offset_datetime, fields);
      } else {
        add(place, Tag::local_datetime, fields);
      }
    }
  }

  void add_reader(const Place& place, const toml::node& node) {
    if (const auto* table = node.as_table()) {
      add_size(place, Tag::table, table->size());
      for (const auto& [key, child] : *table) add_reader(place.member(key.str()), child);
    } else if (const auto* array = node.as_array()) {
      add_size(place, Tag::array, array->size());
      for (std::size_t i = 0; i < array->size(); ++i) add_reader(place.element(i), *array->get(i));
    } else if (const auto* s = node.as_string()) {
      add(place, Tag::string, s->get());
    } else if (const auto* i = node.as_integer()) {
      add_number(place, Tag::integer, static_cast<std::uint64_t>(i->get()));
    } else if (const auto* f = node.as_floating_point()) {
      add_float(place, f->get());
    } else if (const auto* b = node.as_boolean()) {
      add_number(place, Tag::boolean, b->get() ? 1 : 0);
    } else {
      add_datetime(place, node);
    }
  }
};

}  // namespace

common::Result<Fingerprint> read_with_reader(std::string_view text) {
  try {
    const toml::table table = toml::parse(text);
    Summer summer;
    summer.add_reader(Place{}, table);
    return summer.sum;
  } catch (const toml::parse_error& error) {
    const auto& where = error.source().begin;
    return common::fail(fmt::format("{} at line {}, column {}", error.description(), where.line, where.column));
  } catch (const std::exception& error) {
    return common::fail(std::string(error.what()));
  }
}

// Walks the document's index, as add_reader walks the reader's tree.
struct DocumentSummer {
  const Document& doc;
  Summer summer;

  void add(const Place& place, std::size_t index) {
    const Document::Node& n = doc.nodes_[index];
    switch (n.kind) {
      case Kind::table:
      case Kind::inline_table:
        summer.add_size(place, Tag::table, n.entries.size());
        for (const auto& [key, child] : n.entries) add(place.member(key), child);
        return;
      case Kind::array:
      case Kind::array_of_tables:
        summer.add_size(place, Tag::array, n.elements.size());
        for (std::size_t i = 0; i < n.elements.size(); ++i) add(place.element(i), n.elements[i]);
        return;
      case Kind::string: summer.add(place, Tag::string, n.text); return;
      case Kind::integer: summer.add_number(place, Tag::integer, static_cast<std::uint64_t>(n.integer)); return;
      case Kind::floating: summer.add_float(place, n.floating); return;
      case Kind::boolean: summer.add_number(place, Tag::boolean, n.boolean ? 1 : 0); return;
      case Kind::offset_datetime:
      case Kind::local_datetime:
      case Kind::local_date:
      case Kind::local_time: {
        // The written text as the reader reads it; a kind it does not read so counts as a difference.
        const Tag expected = n.kind == Kind::local_date     ? Tag::date
                             : n.kind == Kind::local_time   ? Tag::time
                             : n.kind == Kind::local_datetime ? Tag::local_datetime
                                                            : Tag::offset_datetime;
        try {
          const toml::table one = toml::parse("v = " + n.text);
          const toml::node* value = one.get("v");
          if (value != nullptr) {
            // The tag the reader gives must be the kind the document read.
            const bool same_kind = (expected == Tag::date && value->is_date()) ||
                                   (expected == Tag::time && value->is_time()) ||
                                   (value->is_date_time() &&
                                    (expected == Tag::offset_datetime) == value->as_date_time()->get().offset.has_value() &&
                                    (expected == Tag::offset_datetime || expected == Tag::local_datetime));
            if (same_kind) {
              summer.add_datetime(place, *value);
              return;
            }
          }
        } catch (const std::exception&) {
        }
        summer.add(place, expected, "(not read)");
        return;
      }
    }
  }
};

Fingerprint fingerprint(const Document& doc) {
  DocumentSummer walk{doc, {}};
  walk.add(Place{}, 0);
  return walk.summer.sum;
}

}  // namespace ztoml::detail
