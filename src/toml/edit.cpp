// The edits of a document: setting keys and values, putting and ensuring tables, and removing items,
// each by splicing the text and reading it again.
#include <algorithm>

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
    if (section.table != 0 && in_subtree(section.table, node)) end = section.body_end;
  }
  return end;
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

std::string ends_with_newline_prefix(std::string_view text, std::size_t pos, const std::string& newline) {
  return pos > 0 && text[pos - 1] != '\n' ? newline : std::string();
}

}  // namespace

common::Result<void> Document::insert_key(std::size_t table, std::string_view key, const Value& value) {
  const Node& node = nodes_[table];
  std::string line = render_key(key) + " = " + value.render();
  std::string text = text_;
  switch (node.form) {
    case TableForm::root:
    case TableForm::header:
    case TableForm::element: {
      const Section& section = sections_[node.form == TableForm::root ? 0 : node.section];
      std::size_t pos;
      std::string insert;
      if (section.last_statement != npos) {
        pos = section.body_end;
        insert = ends_with_newline_prefix(text_, pos, newline_) +
                 text_.substr(section.last_statement, section.last_key - section.last_statement) + line + newline_;
      } else if (node.form != TableForm::root) {
        pos = section.header_end;
        insert = ends_with_newline_prefix(text_, pos, newline_) + line + newline_;
      } else if (sections_.size() == 1) {
        pos = text_.size();
        insert = ends_with_newline_prefix(text_, pos, newline_) + line + newline_;
      } else {
        pos = attached_comments(text_, sections_[1].begin, 0);
        insert = line + newline_ + newline_;
      }
      text.insert(pos, insert);
      break;
    }
    case TableForm::implicit: {
      std::size_t first = npos;
      for (std::size_t i = 1; i < sections_.size(); ++i) {
        if (in_subtree(sections_[i].table, table)) {
          first = i;
          break;
        }
      }
      if (first == npos) return common::fail("The TOML table has no place to add a key");
      const std::size_t floor = sections_[first - 1].body_end;
      const std::size_t pos = attached_comments(text_, sections_[first].begin, floor);
      text.insert(pos, "[" + path_text(table) + "]" + newline_ + line + newline_ + newline_);
      break;
    }
    case TableForm::dotted:
    case TableForm::inline_: {
      // Statements or entries that hold the table: those of its anchor (a section table or an
      // inline table), with the key written relative to the anchor.
      std::size_t anchor = table;
      std::string prefix;
      while (nodes_[anchor].form == TableForm::dotted) {
        prefix = render_key(nodes_[anchor].key) + "." + prefix;
        anchor = nodes_[anchor].parent;
      }
      const std::string entry = prefix + line;
      if (nodes_[anchor].kind == Kind::inline_table) {
        // The last entry written inside these braces.
        const Node& holder = nodes_[anchor];
        std::size_t last_end = npos;
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
          if (nodes_[i].bound && nodes_[i].binding.in_inline && nodes_[i].binding.holder == anchor) {
            if (last_end == npos || nodes_[i].vend > last_end) last_end = nodes_[i].vend;
          }
        }
        if (last_end == npos) {
          text.replace(holder.vbegin + 1, holder.vend - holder.vbegin - 2, " " + entry + " ");
        } else {
          text.insert(last_end, ", " + entry);
        }
      } else {
        // The last statement under the dotted table, in the section of its anchor.
        std::size_t last = npos;
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
          if (nodes_[i].bound && !nodes_[i].binding.in_inline && in_subtree(i, table)) {
            if (last == npos || nodes_[i].binding.end > nodes_[last].binding.end) last = i;
          }
        }
        if (last == npos) return common::fail("The TOML table has no place to add a key");
        const Binding& b = nodes_[last].binding;
        text.insert(b.end, ends_with_newline_prefix(text_, b.end, newline_) +
                               text_.substr(b.line_begin, b.key_begin - b.line_begin) + entry + newline_);
      }
      break;
    }
  }
  return replace_text(std::move(text));
}

void Document::collect_ranges(std::size_t index, std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                              std::size_t skip_section) const {
  const Node& node = nodes_[index];
  if (node.bound && !node.binding.in_inline) {
    ranges.emplace_back(node.binding.line_begin, node.binding.end);
    return;
  }
  if (node.bound && node.binding.in_inline) {
    // Handled by the caller for entries of inline tables.
    return;
  }
  if (node.section != npos && node.section != skip_section) {
    const Section& section = sections_[node.section];
    std::size_t begin = section.begin, end = section.body_end;
    // Take the blank lines before the header along, or after it at the start of the text.
    std::size_t floor = sections_[node.section - 1].body_end;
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
  for (const auto& [key, child] : node.entries) collect_ranges(child, ranges, skip_section);
  for (std::size_t element : node.elements) collect_ranges(element, ranges, skip_section);
}

common::Result<bool> Document::remove(const Path& path) {
  if (path.empty()) return common::fail("The TOML root table cannot be removed");
  auto found = find(path);
  if (!found) return false;
  const std::size_t target = *found;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  collect_ranges(target, ranges, npos);
  std::string text = text_;
  // Entries of inline tables under the target: cut them with their commas.
  std::vector<std::size_t> holders;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].bound && nodes_[i].binding.in_inline && in_subtree(i, target)) {
      const std::size_t h = nodes_[i].binding.holder;
      if (!in_subtree(h, target) && std::find(holders.begin(), holders.end(), h) == holders.end()) holders.push_back(h);
    }
  }
  for (std::size_t h : holders) {
    std::vector<std::size_t> entries;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].bound && nodes_[i].binding.in_inline && nodes_[i].binding.holder == h) entries.push_back(i);
    }
    std::sort(entries.begin(), entries.end(),
              [&](std::size_t a, std::size_t b) { return nodes_[a].binding.key_begin < nodes_[b].binding.key_begin; });
    std::size_t last_kept = npos;
    bool any_kept = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!in_subtree(entries[i], target)) {
        last_kept = i;
        any_kept = true;
      }
    }
    if (!any_kept) {
      ranges.emplace_back(nodes_[h].vbegin + 1, nodes_[h].vend - 1);
      continue;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!in_subtree(entries[i], target)) continue;
      if (i < last_kept) {
        ranges.emplace_back(nodes_[entries[i]].binding.key_begin, nodes_[entries[i + 1]].binding.key_begin);
      } else {
        ranges.emplace_back(nodes_[entries[i - 1]].vend, nodes_[entries[i]].vend);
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
  for (auto it = merged.rbegin(); it != merged.rend(); ++it) text.erase(it->first, it->second - it->first);
  ZEPTU_TRY(replace_text(std::move(text)));
  return true;
}

common::Result<void> Document::set(const Path& table, std::string_view key, const Value& value, Decoration decoration) {
  auto holder = find(table);
  if (!holder || !(nodes_[*holder].kind == Kind::table || nodes_[*holder].kind == Kind::inline_table)) {
    return common::fail("The TOML table to edit does not exist");
  }
  auto existing = member(*holder, key);
  if (!existing) return insert_key(*holder, key, value);
  const Node& node = nodes_[*existing];
  if (node.bound) {
    std::string text = text_;
    const std::string rendered = value.render();
    if (decoration == Decoration::keep) {
      text.replace(node.vbegin, node.vend - node.vbegin, rendered);
    } else {
      const Binding& b = node.binding;
      const bool closing = b.in_inline && b.suffix_end < text_.size() && text_[b.suffix_end] == '}';
      text.replace(b.eq + 1, b.suffix_end - b.eq - 1, " " + rendered + (closing ? " " : ""));
    }
    return replace_text(std::move(text));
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

  Document copy = *this;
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
        for (const auto& r : ranges) {
          if (r.second <= own.begin || r.first >= own.body_end) outside.push_back(r);
        }
        std::sort(outside.begin(), outside.end());
        std::string text = text_;
        bool replaced = false;
        for (auto it = outside.rbegin(); it != outside.rend(); ++it) {
          if (!replaced && it->second <= own.begin) {
            text.replace(own.begin, own.body_end - own.begin, header);
            replaced = true;
          }
          text.erase(it->first, it->second - it->first);
        }
        if (!replaced) text.replace(own.begin, own.body_end - own.begin, header);
        return replace_text(std::move(text));
      }
      ZEPTU_TRY(copy.remove(path));
    }
  }
  // After the last table of the parent, else at the end of the text.
  std::size_t pos = copy.text_.size();
  if (auto p = copy.find(table); p && *p != 0) {
    const std::size_t end = copy.subtree_end(*p);
    if (end != npos) pos = end;
  }
  std::string insert;
  const std::string_view before = std::string_view(copy.text_).substr(0, pos);
  if (!before.empty()) {
    // End the line, then leave one blank line unless the last line already is blank.
    if (before.back() != '\n') {
      insert += copy.newline_ + copy.newline_;
    } else if (!blank_line(before, line_start(before, before.size() - 1), before.size())) {
      insert += copy.newline_;
    }
  }
  insert += header;
  std::string text = copy.text_;
  text.insert(pos, insert);
  ZEPTU_TRY(copy.replace_text(std::move(text)));
  *this = std::move(copy);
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
