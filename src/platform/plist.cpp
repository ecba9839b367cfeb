#include "platform/plist.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "common/fd.hpp"

namespace platform {
namespace {

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

bool named(const xmlNode* node, const char* name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

const xmlNode* first_element(const xmlNode* node) {
  for (; node != nullptr; node = node->next) {
    if (node->type == XML_ELEMENT_NODE) return node;
  }
  return nullptr;
}

// The character data of an element. Entity references other than the predefined ones (which the parser
// has already turned into text) are refused, so a document cannot expand itself without bound.
common::Result<std::string> text_of(const xmlNode* element) {
  std::string out;
  for (const xmlNode* c = element->children; c != nullptr; c = c->next) {
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      if (c->content != nullptr) out += reinterpret_cast<const char*>(c->content);
    } else if (c->type == XML_COMMENT_NODE || c->type == XML_PI_NODE) {
      continue;
    } else {
      return common::fail("property list value holds markup");
    }
  }
  return out;
}

std::string strip_blanks(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

common::Result<std::string> raw_value(const xmlNode* value) {
  if (named(value, "string")) return text_of(value);
  if (named(value, "true")) return std::string("true");
  if (named(value, "false")) return std::string("false");
  if (named(value, "integer") || named(value, "real") || named(value, "date") || named(value, "data")) {
    auto text = text_of(value);
    if (!text) return text;
    return strip_blanks(*text);
  }
  return common::fail("property list value is not a scalar");
}

}  // namespace

common::Result<std::string> plist_value_of(std::string_view bytes, std::string_view key) {
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  if (bytes.size() > kMaxPlistBytes) return common::fail("property list is too large");
  if (bytes.starts_with("bplist")) return common::fail("binary property lists are not supported");
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, options));
  if (!doc) return common::fail("property list is not well-formed XML");
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (named(root, "plist")) root = first_element(root->children);
  if (!named(root, "dict")) return common::fail("property list has no top-level dictionary");
  for (const xmlNode* k = first_element(root->children); k != nullptr; k = first_element(k->next)) {
    const xmlNode* value = first_element(k->next);
    if (!named(k, "key") || value == nullptr) return common::fail("property list dictionary is malformed");
    auto name = text_of(k);
    if (!name) return common::fail(name.error());
    if (*name == key) return raw_value(value);
    k = value;
  }
  return common::fail("property list has no such key");
}

common::Result<std::string> plist_value(const std::filesystem::path& file, std::string_view key) {
  // Non-blocking open, so a FIFO in place of the file cannot stall the caller; only regular files are read.
  common::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return common::fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return common::fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return common::fail("property list is not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxPlistBytes) return common::fail("property list is too large");
  std::string bytes;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(std::strerror(errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxPlistBytes) return common::fail("property list is too large");
  }
  return plist_value_of(bytes, key);
}

}  // namespace platform
