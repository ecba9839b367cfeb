// The edits of a document: setting keys and values, putting and ensuring tables, and removing items.
// Each edit splices the text, moves the byte ranges of the index that lie after the splice, takes the
// items it replaces or removes out of the index and reads only the text it wrote into it; the whole text
// is read again only by Document::verify, once, after the last edit.
#include <algorithm>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "toml/detail.hpp"

namespace ztoml {

namespace {
using detail::npos;
}  // namespace

bool Document::in_subtree(std::size_t node, std::size_t ancestor) const {
  while (true) {
    if (node == ancestor) return true;
    if (node == 0) return false;
    node = nodes_[node].parent;
  }
}

std::string Document::path_text(std::size_t node) const {
  std::vector<std::string> keys;
  while (node != 0) {
    const Node& n = nodes_[node];
    if (n.form != TableForm::element) keys.push_back(render_key(n.key));
    node = n.parent;
  }
  std::string out;
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    if (!out.empty()) out += '.';
    out += *it;
  }
  return out;
}

// The end of the last section that belongs to the table or to a table under it; npos when none.
std::size_t Document::subtree_end(std::size_t node) const {
  std::size_t end = npos;
  for (const auto& section : sections_) {
    if (section.dead || section.table == 0 || !in_subtree(section.table, node)) continue;
    if (end == npos || section.body_end > end) end = section.body_end;
  }
  return end;
}

// Sections stay where an edit appended them in `sections_`; their order in the text is that of `begin`.
bool Document::has_sections() const {
  for (std::size_t i = 1; i < sections_.size(); ++i) {
    if (!sections_[i].dead) return true;
  }
  return false;
}

// The end of the body of the section before this one in the text (the root section's at least).
std::size_t Document::previous_end(std::size_t section) const {
  const std::size_t begin = sections_[section].begin;
  std::size_t best_begin = 0, end = sections_[0].body_end;
  for (std::size_t i = 1; i < sections_.size(); ++i) {
    const Section& s = sections_[i];
    if (i == section || s.dead || s.begin >= begin || s.begin < best_begin) continue;
    best_begin = s.begin;
    end = s.body_end;
  }
  return end;
}

// The first section in the text of the table or of a table under it (not the root section); npos when none.
std::size_t Document::first_section_in(std::size_t node) const {
  std::size_t first = npos;
  for (std::size_t i = 1; i < sections_.size(); ++i) {
    const Section& s = sections_[i];
    if (s.dead || !in_subtree(s.table, node)) continue;
    if (first == npos || s.begin < sections_[first].begin) first = i;
  }
  return first;
}

namespace {

bool blank_line(std::string_view text, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    if (text[i] != ' ' && text[i] != '\t' && text[i] != '\r' && text[i] != '\n') return false;
  }
  return true;
}

std::size_t line_start(std::string_view text, std::size_t offset) {
  while (offset > 0 && text[offset - 1] != '\n') --offset;
  return offset;
}

// What follows the value of an entry of an inline table: blanks, a comma, blanks, a comment. Gives where
// the comma is (npos when none) and the end of the line past its line break when nothing else follows on
// it (npos otherwise).
struct EntryTail {
  std::size_t comma = npos;
  std::size_t line_end = npos;
};
EntryTail entry_tail(std::string_view text, std::size_t vend) {
  EntryTail tail;
  std::size_t p = vend;
  const auto skip_blanks = [&] {
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
  };
  skip_blanks();
  if (p < text.size() && text[p] == ',') tail.comma = p++;
  skip_blanks();
  if (p < text.size() && text[p] == '#') {
    while (p < text.size() && text[p] != '\n') ++p;
  }
  if (p < text.size() && text[p] == '\r' && p + 1 < text.size() && text[p + 1] == '\n') ++p;
  if (p < text.size() && text[p] == '\n') tail.line_end = p + 1;
  return tail;
}

// The start of the comment lines written directly above a header line (no blank line between).
std::size_t attached_comments(std::string_view text, std::size_t header, std::size_t floor) {
  std::size_t start = header;
  while (start > floor) {
    const std::size_t previous = line_start(text, start - 1);
    std::size_t i = previous;
    while (i < start && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= start || text[i] != '#' || previous < floor) break;
    start = previous;
  }
  return start;
}

// A byte offset after a splice of [begin, end) into `length` bytes: an offset where an item starts moves
// when it lies at or after the end; one where an item ends moves when it lies after the start too, so
// that an item ending where text is inserted keeps its end.
std::size_t moved_start(std::size_t x, std::size_t begin, std::size_t end, std::size_t length) {
  return x != npos && x >= end ? x - (end - begin) + length : x;
}
std::size_t moved_end(std::size_t x, std::size_t begin, std::size_t end, std::size_t length) {
  return x != npos && x > begin && x >= end ? x - (end - begin) + length : x;
}

// Moves every offset of a binding: `start` for those where something starts, `finish` for those where
// something ends.
template <class Start, class Finish>
void move_binding(Document::Binding& b, Start start, Finish finish) {
  b.line_begin = start(b.line_begin);
  b.key_begin = start(b.key_begin);
  b.eq = start(b.eq);
  b.suffix_end = finish(b.suffix_end);
  b.end = finish(b.end);
}

void move_binding(Document::Binding& b, std::size_t begin, std::size_t end, std::size_t length) {
  move_binding(
      b, [&](std::size_t x) { return moved_start(x, begin, end, length); },
      [&](std::size_t x) { return moved_end(x, begin, end, length); });
}

// Moves every offset of the index that is alive, as move_binding does.
template <class Start, class Finish>
void move_offsets(std::vector<Document::Node>& nodes, std::vector<Document::Section>& sections, Start start,
                  Finish finish) {
  for (Document::Node& node : nodes) {
    if (node.dead) continue;
    if (!(node.kind == Kind::table || node.kind == Kind::array_of_tables || node.form == TableForm::dotted)) {
      node.vbegin = start(node.vbegin);
      node.vend = finish(node.vend);
    }
    if (node.bound) move_binding(node.binding, start, finish);
  }
  for (std::size_t i = 0; i < sections.size(); ++i) {
    Document::Section& s = sections[i];
    if (s.dead) continue;
    if (i != 0) s.begin = start(s.begin);
    s.header_end = finish(s.header_end);
    s.body_end = finish(s.body_end);
    s.last_statement = start(s.last_statement);
    if (s.last_statement != npos) s.last_key = start(s.last_key);
  }
}

// After a leading byte-order mark, where nothing may be put in front of it.
std::size_t text_floor(std::string_view text) { return text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0; }

#ifdef ZEPTU_FAULT_POINTS
// Test builds: ZEPTU_FAULT_FAIL=toml_key_misplaced writes every new key line at the end of the text while
// the index records it where it belongs, the wrong edit that Document::verify must refuse.
bool misplaced() {
  const char* chosen = std::getenv("ZEPTU_FAULT_FAIL");
  return chosen != nullptr && std::string_view(chosen) == "toml_key_misplaced";
}
#else
bool misplaced() { return false; }
#endif

}  // namespace


void Document::splice(std::size_t begin, std::size_t end, std::string_view with) {
  text_.replace(begin, end - begin, with);
  const std::size_t length = with.size();
  if (length == end - begin) return;
  move_offsets(
      nodes_, sections_, [&](std::size_t x) { return moved_start(x, begin, end, length); },
      [&](std::size_t x) { return moved_end(x, begin, end, length); });
}

// Removes sorted, disjoint ranges of the text at once: every offset moves back by the bytes cut before
// it, as splices of the ranges one by one, from the last, would move it.
void Document::cut(const std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
  if (ranges.empty()) return;
  if (ranges.size() == 1) {
    splice(ranges[0].first, ranges[0].second, {});
    return;
  }
  std::string text;
  text.reserve(text_.capacity());
  std::vector<std::size_t> ends, removed;  // end of each range, bytes cut up to and including it
  std::size_t from = 0, total = 0;
  for (const auto& [begin, end] : ranges) {
    text.append(text_, from, begin - from);
    from = end;
    total += end - begin;
    ends.push_back(end);
    removed.push_back(total);
  }
  text.append(text_, from, std::string::npos);
  text_ = std::move(text);
  auto moved = [&](std::size_t x) {
    if (x == npos) return x;
    auto it = std::upper_bound(ends.begin(), ends.end(), x);
    return it == ends.begin() ? x : x - removed[static_cast<std::size_t>(it - ends.begin()) - 1];
  };
  move_offsets(nodes_, sections_, moved, moved);
}

// Ends the line before `pos` with a line break when it has none (the last line of the text), as a
// statement or header there would have been read with one.
void Document::end_line_at(std::size_t pos) {
  if (pos == 0 || text_[pos - 1] == '\n') return;
  splice(pos, pos, newline_);
  const std::size_t after = pos + newline_.size();
  for (Node& node : nodes_) {
    if (!node.dead && node.bound && !node.binding.in_inline && node.binding.end == pos) node.binding.end = after;
  }
  for (Section& s : sections_) {
    if (s.dead) continue;
    if (s.header_end == pos) s.header_end = after;
    if (s.body_end == pos) s.body_end = after;
  }
}

void Document::kill(std::size_t node) {
  Node& n = nodes_[node];
  n.dead = true;
  if (n.section != npos) sections_[n.section].dead = true;
  for (const auto& [key, child] : n.entries) kill(child);
  for (std::size_t element : n.elements) kill(element);
}

// Takes an item out of its table or array; answers the place it had there.
std::size_t Document::detach(std::size_t node) {
  Node& parent = nodes_[nodes_[node].parent];
  if (parent.kind == Kind::array || parent.kind == Kind::array_of_tables) {
    auto it = std::find(parent.elements.begin(), parent.elements.end(), node);
    const auto place = static_cast<std::size_t>(it - parent.elements.begin());
    if (it != parent.elements.end()) parent.elements.erase(it);
    return place;
  }
  auto it = std::find_if(parent.entries.begin(), parent.entries.end(), [&](const auto& e) { return e.second == node; });
  const auto place = static_cast<std::size_t>(it - parent.entries.begin());
  if (it == parent.entries.end()) return place;
  if (parent.index) detail::own_index(parent).erase(it->first);
  parent.entries.erase(it);
  return place;
}

// The last statement and the end of the body of every section, after statements went.
void Document::refresh_sections() {
  for (Section& s : sections_) {
    s.last_statement = npos;
    s.last_key = 0;
    s.body_end = s.header_end;
  }
  for (const Node& node : nodes_) {
    if (node.dead || !node.bound || node.binding.in_inline) continue;
    Section& s = sections_[node.binding.section];
    if (s.last_statement == npos || node.binding.line_begin > s.last_statement) {
      s.last_statement = node.binding.line_begin;
      s.last_key = node.binding.key_begin;
      s.body_end = node.binding.end;
    }
  }
}

// Where an item is first written in the text: its key, its header, or the first of its members.
std::size_t Document::first_offset(std::size_t node) const {
  const Node& n = nodes_[node];
  if (n.bound) return n.binding.key_begin;
  std::size_t first = n.section != npos && !sections_[n.section].dead ? sections_[n.section].begin : npos;
  for (const auto& [key, child] : n.entries) first = std::min(first, first_offset(child));
  for (std::size_t element : n.elements) first = std::min(first, first_offset(element));
  return first;
}

// Moves the member an edit appended to its place in the order of the text, where a fresh read puts it.
void Document::place_last_member(std::size_t table) {
  auto& entries = nodes_[table].entries;
  if (entries.size() < 2) return;
  const std::size_t at = first_offset(entries.back().second);
  std::size_t place = entries.size() - 1;
  while (place > 0 && first_offset(entries[place - 1].second) > at) --place;
  std::rotate(entries.begin() + static_cast<std::ptrdiff_t>(place), entries.end() - 1, entries.end());
}

// The same for each table on a path whose last member is the next table on it.
void Document::place_path(const Path& path) {
  std::size_t node = 0;
  for (const auto& key : path) {
    auto child = member(node, key);
    if (!child) return;
    if (!nodes_[node].entries.empty() && nodes_[node].entries.back().second == *child) place_last_member(node);
    node = *child;
  }
}

common::Result<void> Document::read_region(std::size_t begin, std::size_t end, std::size_t section, std::size_t table) {
  return detail::read_region(text_, nodes_, sections_, begin, end, section, table);
}

common::Result<void> Document::insert_key(std::size_t table, std::string_view key, const Value& value) {
  ZEPTU_TRY(append_key(table, key, value));
  place_last_member(table);
  return {};
}

common::Result<void> Document::append_key(std::size_t table, std::string_view key, const Value& value) {
  const std::string line = render_key(key) + " = " + value.render();
  // New whole lines at `pos`, read as statements of `section` and `table`.
  auto put_lines = [&](std::size_t pos, const std::string& lines, std::size_t section, std::size_t owner) {
    if (misplaced()) {
      end_line_at(text_.size());
      pos = text_.size();
    }
    splice(pos, pos, lines);
    return read_region(pos, pos + lines.size(), section, owner);
  };
  const TableForm form = nodes_[table].form;
  switch (form) {
    case TableForm::root:
    case TableForm::header:
    case TableForm::element: {
      const std::size_t s = form == TableForm::root ? 0 : nodes_[table].section;
      if (sections_[s].last_statement != npos) {
        end_line_at(sections_[s].body_end);
        const Section& section = sections_[s];
        const std::string indent = text_.substr(section.last_statement, section.last_key - section.last_statement);
        return put_lines(section.body_end, indent + line + newline_, s, table);
      }
      if (form != TableForm::root) {
        end_line_at(sections_[s].header_end);
        return put_lines(sections_[s].header_end, line + newline_, s, table);
      }
      if (!has_sections()) {
        end_line_at(text_.size());
        return put_lines(text_.size(), line + newline_, 0, 0);
      }
      // Above the first table, and above the comments written directly over its header.
      std::size_t first = npos;
      for (std::size_t i = 1; i < sections_.size(); ++i) {
        if (!sections_[i].dead && (first == npos || sections_[i].begin < sections_[first].begin)) first = i;
      }
      const std::size_t pos = attached_comments(text_, sections_[first].begin, text_floor(text_));
      return put_lines(pos, line + newline_ + newline_, 0, 0);
    }
    case TableForm::implicit: {
      const std::size_t first = first_section_in(table);
      if (first == npos) return common::fail("The TOML table has no place to add a key");
      const std::size_t floor = std::max(previous_end(first), text_floor(text_));
      const std::size_t pos = attached_comments(text_, sections_[first].begin, floor);
      return put_lines(pos, "[" + path_text(table) + "]" + newline_ + line + newline_ + newline_, 0, 0);
    }
    case TableForm::dotted:
    case TableForm::inline_:
      break;
  }
  // Statements or entries that hold the table: those of its anchor (a section table or an inline
  // table), with the key written relative to the anchor.
  std::size_t anchor = table;
  std::string prefix;
  while (nodes_[anchor].form == TableForm::dotted) {
    prefix = render_key(nodes_[anchor].key) + "." + prefix;
    anchor = nodes_[anchor].parent;
  }
  const std::string entry = prefix + line;
  if (nodes_[anchor].kind != Kind::inline_table) {
    // Right after the last dotted key of the table, among the statements of its anchor's own section:
    // a later [header] of a table under it starts another section, which must not take the key.
    const std::size_t section = anchor == 0 ? 0 : nodes_[anchor].section;
    std::size_t last = npos;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const Node& n = nodes_[i];
      if (n.dead || !n.bound || n.binding.in_inline || n.binding.section != section || !in_subtree(i, table)) continue;
      if (last == npos || n.binding.end > nodes_[last].binding.end) last = i;
    }
    if (last == npos) return common::fail("The TOML table has no place to add a key");
    end_line_at(nodes_[last].binding.end);
    const Binding& b = nodes_[last].binding;
    const std::string indent = text_.substr(b.line_begin, b.key_begin - b.line_begin);
    return put_lines(b.end, indent + entry + newline_, section, anchor);
  }

  // An entry inside the braces of an inline table, after its last entry and in its layout.
  const std::size_t holder = anchor;
  std::size_t last = npos;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const Node& n = nodes_[i];
    if (n.dead || !n.bound || !n.binding.in_inline || n.binding.holder != holder) continue;
    if (last == npos || n.vend > nodes_[last].vend) last = i;
  }
  std::size_t key_at;
  if (last == npos) {
    const std::size_t inner = nodes_[holder].vbegin + 1, close = nodes_[holder].vend - 1;
    if (blank_line(text_, inner, close)) {
      splice(inner, close, " " + entry + " ");
    } else {
      splice(inner, inner, " " + entry);  // comments inside the braces stay after it
    }
    key_at = inner + 1;
  } else {
    const std::size_t vend = nodes_[last].vend;
    const EntryTail tail = entry_tail(text_, vend);
    const bool comma = tail.comma != npos;
    const std::size_t comma_at = tail.comma;
    if (tail.line_end == npos) {
      if (comma) {  // "{ a = 1, }" keeps its comma after the last entry
        splice(comma_at + 1, comma_at + 1, " " + entry + ",");
        key_at = comma_at + 2;
      } else {
        splice(vend, vend, ", " + entry);
        key_at = vend + 2;
      }
    } else {
      // One entry a line: a new line with the indentation of the last entry's line, a comma as it has.
      const std::size_t from = line_start(text_, nodes_[last].binding.key_begin);
      std::size_t to = from;
      while (text_[to] == ' ' || text_[to] == '\t') ++to;
      const std::string indent = text_.substr(from, to - from);
      std::size_t at = tail.line_end;
      if (!comma) {
        splice(vend, vend, ",");
        ++at;
      }
      splice(at, at, indent + entry + (comma ? "," : "") + newline_);
      key_at = at + indent.size();
    }
    // The entry before ends at its value now, the comma and the new entry follow it.
    if (!comma) {
      nodes_[last].binding.suffix_end = nodes_[last].vend;
      nodes_[last].binding.end = nodes_[last].vend;
    }
  }
  ZEPTU_ASSIGN_OR_RETURN(const std::size_t added, detail::read_entry_at(text_, nodes_, sections_, key_at, holder));
  (void)added;
  return {};
}

// The statements of an item and the sections under it (skipping one), for collect_ranges.
void Document::collect_items(std::size_t index, std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                             std::vector<std::size_t>& sections, std::size_t skip_section) const {
  const Node& node = nodes_[index];
  if (node.bound) {
    // Entries of inline tables are cut by the caller, with their commas.
    if (!node.binding.in_inline) ranges.emplace_back(node.binding.line_begin, node.binding.end);
    return;
  }
  if (node.section != npos && node.section != skip_section) sections.push_back(node.section);
  for (const auto& [key, child] : node.entries) collect_items(child, ranges, sections, skip_section);
  for (std::size_t element : node.elements) collect_items(element, ranges, sections, skip_section);
}

void Document::collect_ranges(std::size_t index, std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                              std::size_t skip_section) const {
  std::vector<std::size_t> found;
  collect_items(index, ranges, found, skip_section);
  if (found.empty()) return;
  // The sections in the order of the text, to find the one before each found section at once.
  std::vector<std::pair<std::size_t, std::size_t>> order;  // begin, end of the body
  for (std::size_t i = 1; i < sections_.size(); ++i) {
    if (!sections_[i].dead) order.emplace_back(sections_[i].begin, sections_[i].body_end);
  }
  std::sort(order.begin(), order.end());
  for (std::size_t s : found) {
    const Section& section = sections_[s];
    std::size_t begin = section.begin, end = section.body_end;
    auto it = std::lower_bound(order.begin(), order.end(), std::pair{begin, std::size_t{0}});
    const std::size_t floor = it == order.begin() ? sections_[0].body_end : std::prev(it)->second;
    // Take the blank lines before the header along, or after it at the start of the text.
    while (begin > floor) {
      const std::size_t previous = line_start(text_, begin - 1);
      if (previous < floor || !blank_line(text_, previous, begin)) break;
      begin = previous;
    }
    if (begin == 0) {
      while (end < text_.size()) {
        std::size_t next = text_.find('\n', end);
        next = next == std::string::npos ? text_.size() : next + 1;
        if (!blank_line(text_, end, next)) break;
        end = next;
      }
    }
    ranges.emplace_back(begin, end);
  }
}

namespace {

// The whole line of an entry of an inline table written alone on its line: from the start of the line to
// after its line break, with a comma and a comment after the value; none when something else shares it.
std::optional<std::pair<std::size_t, std::size_t>> own_line(std::string_view text, std::size_t key_begin,
                                                            std::size_t vend) {
  const std::size_t from = line_start(text, key_begin);
  if (!blank_line(text, from, key_begin)) return std::nullopt;
  const std::size_t end = entry_tail(text, vend).line_end;
  if (end == npos) return std::nullopt;
  return std::pair{from, end};
}

// After the value, its blanks and its comma.
std::size_t after_comma(std::string_view text, std::size_t vend) {
  const std::size_t comma = entry_tail(text, vend).comma;
  return comma == npos ? vend : comma + 1;
}

}  // namespace

common::Result<bool> Document::remove(const Path& path) {
  if (path.empty()) return common::fail("The TOML root table cannot be removed");
  auto found = find(path);
  if (!found) return false;
  const std::size_t target = *found;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  collect_ranges(target, ranges, npos);
  // Entries of inline tables under the target: cut them with their commas.
  std::vector<std::size_t> holders;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (!nodes_[i].dead && nodes_[i].bound && nodes_[i].binding.in_inline && in_subtree(i, target)) {
      const std::size_t h = nodes_[i].binding.holder;
      if (!in_subtree(h, target) && std::find(holders.begin(), holders.end(), h) == holders.end()) holders.push_back(h);
    }
  }
  for (std::size_t h : holders) {
    std::vector<std::size_t> entries;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const Node& n = nodes_[i];
      if (!n.dead && n.bound && n.binding.in_inline && n.binding.holder == h) entries.push_back(i);
    }
    std::sort(entries.begin(), entries.end(),
              [&](std::size_t a, std::size_t b) { return nodes_[a].binding.key_begin < nodes_[b].binding.key_begin; });
    std::size_t last_kept = npos;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!in_subtree(entries[i], target)) last_kept = i;
    }
    if (last_kept == npos) {
      ranges.emplace_back(nodes_[h].vbegin + 1, nodes_[h].vend - 1);
      continue;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Node& entry = nodes_[entries[i]];
      if (!in_subtree(entries[i], target)) continue;
      if (auto line = own_line(text_, entry.binding.key_begin, entry.vend)) {
        ranges.push_back(*line);  // with its comment; a comma left after the entry before is TOML 1.1
      } else if (i < last_kept) {
        ranges.emplace_back(entry.binding.key_begin, nodes_[entries[i + 1]].binding.key_begin);
      } else {
        const Node& before = nodes_[entries[i - 1]];
        const std::string_view between(text_.data() + before.vend, entry.binding.key_begin - before.vend);
        if (between.find_first_of("#\n") != std::string_view::npos) {
          // Braces across lines: the comment after the entry before stays with it.
          ranges.emplace_back(entry.binding.key_begin, after_comma(text_, entry.vend));
        } else {
          ranges.emplace_back(before.vend, entry.vend);
        }
      }
    }
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<std::size_t, std::size_t>> merged;
  for (const auto& range : ranges) {
    if (!merged.empty() && range.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  // Out of the index: the item, and the tables above it that only its keys or headers made.
  std::size_t up = nodes_[target].parent;
  detach(target);
  kill(target);
  while (up != 0) {
    const Node& n = nodes_[up];
    if (!(n.form == TableForm::dotted || n.form == TableForm::implicit) || !n.entries.empty()) break;
    const std::size_t next = n.parent;
    detach(up);
    kill(up);
    up = next;
  }
  cut(merged);
  refresh_sections();
  return true;
}

common::Result<void> Document::set(const Path& table, std::string_view key, const Value& value, Decoration decoration) {
  auto holder = find(table);
  if (!holder || !(nodes_[*holder].kind == Kind::table || nodes_[*holder].kind == Kind::inline_table)) {
    return common::fail("The TOML table to edit does not exist");
  }
  auto existing = member(*holder, key);
  if (!existing) return insert_key(*holder, key, value);
  if (nodes_[*existing].bound) {
    const std::size_t old = *existing;
    const std::string rendered = value.render();
    Binding binding = nodes_[old].binding;
    const std::size_t parent = nodes_[old].parent;
    const std::string name = nodes_[old].key;
    std::size_t begin, end, at;
    std::string with;
    if (decoration == Decoration::keep) {
      begin = nodes_[old].vbegin;
      end = nodes_[old].vend;
      with = rendered;
      at = begin;
    } else {
      const bool closing =
          binding.in_inline && binding.suffix_end < text_.size() && text_[binding.suffix_end] == '}';
      begin = binding.eq + 1;
      end = binding.suffix_end;
      with = " " + rendered + (closing ? " " : "");
      at = begin + 1;
    }
    const std::size_t place = detach(old);
    kill(old);
    splice(begin, end, with);
    move_binding(binding, begin, end, with.size());
    ZEPTU_ASSIGN_OR_RETURN(const std::size_t added, detail::read_value_at(text_, nodes_, sections_, at, parent, name));
    auto& entries = nodes_[parent].entries;
    std::rotate(entries.begin() + static_cast<std::ptrdiff_t>(std::min(place, entries.size() - 1)), entries.end() - 1,
                entries.end());
    nodes_[added].bound = true;
    nodes_[added].binding = binding;
    return {};
  }
  // A standard table, an array of tables or a table made by dotted keys gives way to the value.
  Document copy = *this;
  Path path = table;
  path.emplace_back(key);
  ZEPTU_TRY(copy.remove(path));
  auto again = copy.find(table);
  if (!again) {
    // The table was made only by the dotted keys that went with the old item.
    ZEPTU_TRY(copy.set_path(path, value, decoration));
  } else {
    ZEPTU_TRY(copy.insert_key(*again, key, value));
  }
  *this = std::move(copy);
  return {};
}

common::Result<void> Document::set_path(const Path& path, const Value& value, Decoration decoration) {
  if (path.empty()) return common::fail("A TOML key path is empty");
  Path table;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    Path next = table;
    next.push_back(path[i]);
    auto node = find(next);
    if (!node) {
      // The rest of the path becomes nested inline tables.
      Value nested = value;
      for (std::size_t j = path.size() - 1; j > i; --j) nested = Value::table({{path[j], nested}});
      return set(table, path[i], nested, decoration);
    }
    if (!(nodes_[*node].kind == Kind::table || nodes_[*node].kind == Kind::inline_table)) {
      return common::fail(fmt::format("The TOML key {} is not a table", render_key(path[i])));
    }
    table = std::move(next);
  }
  return set(table, path.back(), value, decoration);
}

common::Result<void> Document::set_table(const Path& table, std::string_view key, const Value::Table& entries) {
  // Every existing table on the way must be a standard table.
  std::size_t parent = 0;
  bool parent_exists = true;
  for (const auto& k : table) {
    auto next = member(parent, k);
    if (!next) {
      parent_exists = false;
      break;
    }
    if (nodes_[*next].kind != Kind::table) {
      return common::fail(fmt::format("The TOML key {} is not a standard table", render_key(k)));
    }
    parent = *next;
  }
  std::string header = "[";
  for (const auto& k : table) header += render_key(k) + ".";
  header += render_key(key) + "]" + newline_;
  for (const auto& [k, v] : entries) header += render_key(k) + " = " + v.render() + newline_;

  Path path = table;
  path.emplace_back(key);
  if (parent_exists) {
    if (auto existing = member(parent, key)) {
      const Node& node = nodes_[*existing];
      if (node.kind == Kind::table && node.form == TableForm::header) {
        // Rewritten in its place; tables under it written elsewhere go.
        const Section own = sections_[node.section];
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
        collect_ranges(*existing, ranges, node.section);
        std::vector<std::pair<std::size_t, std::size_t>> outside;
        std::size_t removed_before = 0;
        for (const auto& r : ranges) {
          if (r.second <= own.begin || r.first >= own.body_end) outside.push_back(r);
        }
        std::sort(outside.begin(), outside.end());
        for (const auto& r : outside) {
          if (r.second <= own.begin) removed_before += r.second - r.first;
        }
        detach(*existing);
        kill(*existing);
        bool replaced = false;
        for (auto it = outside.rbegin(); it != outside.rend(); ++it) {
          if (!replaced && it->second <= own.begin) {
            splice(own.begin, own.body_end, header);
            replaced = true;
          }
          splice(it->first, it->second, {});
        }
        if (!replaced) splice(own.begin, own.body_end, header);
        const std::size_t at = own.begin - removed_before;
        ZEPTU_TRY(read_region(at, at + header.size(), 0, 0));
        refresh_sections();
        place_path(path);
        return {};
      }
      ZEPTU_TRY(remove(path));
    }
  }
  // After the last table of the parent, else at the end of the text.
  std::size_t pos = text_.size();
  if (auto p = find(table); p && *p != 0) {
    const std::size_t end = subtree_end(*p);
    if (end != npos) pos = end;
  }
  end_line_at(pos);
  if (pos > 0 && text_[pos - 1] != '\n') pos += newline_.size();
  std::string insert;
  const std::string_view before = std::string_view(text_).substr(0, pos);
  // One blank line before the header unless the last line already is blank.
  if (!before.empty() && !blank_line(before, line_start(before, before.size() - 1), before.size())) insert += newline_;
  insert += header;
  splice(pos, pos, insert);
  ZEPTU_TRY(read_region(pos, pos + insert.size(), 0, 0));
  place_path(path);
  return {};
}

common::Result<void> Document::ensure_table(const Path& path) {
  if (path.empty()) return {};
  if (auto node = find(path)) {
    if (nodes_[*node].kind == Kind::table || nodes_[*node].kind == Kind::inline_table) return {};
    return common::fail(fmt::format("The TOML key {} is not a table", render_key(path.back())));
  }
  Path parent(path.begin(), path.end() - 1);
  return set_table(parent, path.back(), {});
}

}  // namespace ztoml
