#pragma once
// The harness profile patch engine. A patch ("cordis.patch.yml") is one YAML document whose root is a
// block sequence of items, each a mapping identified by its `id`. The engine reads a patch, finds items,
// checks the shapes the connection relies on, and replaces, removes or appends exactly one item in the
// text while keeping every other byte, then proves the edit by reading it back. Nothing here touches the
// file system.
//
// The line scan and the one-item splice are hand-written: no YAML library edits a document while
// keeping every byte it does not touch. Reading and writing values use the project's YAML module.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "yaml/value.hpp"

namespace dsh_config {

namespace fs = std::filesystem;
using common::Result;

inline constexpr std::string_view kRouteItem = "llm-pi-ai";
inline constexpr std::string_view kCredentialsItem = "credentials";
inline constexpr std::string_view kRouteKey = "zeptu";
inline constexpr std::string_view kProviderPlugin = "@deepseek-ai/dsh-llm-pi-ai/provider";
inline constexpr std::string_view kProfileLabel = "DeepSeek Harness profile";
inline constexpr std::string_view kCredentialLabel = "DeepSeek Harness credential file";

// The bytes as UTF-8 text (a view of them); none gives the empty text.
Result<std::string_view> config_text(const std::optional<std::string>& bytes);

// The value of the single YAML document of the text (leading byte-order marks skipped), or
// "invalid_config: Invalid <label> YAML[ at line L, column C]".
Result<zyaml::Value> parse(std::string_view text, std::string_view label);

// True when the text uses YAML tags, anchors, aliases or merge keys outside whole-line comments.
bool has_yaml_references(std::string_view text);

// The `providers` mapping of an item's `config`, or null when there is none; an error on a wrong shape.
Result<const zyaml::Value*> providers(const zyaml::Value& item);

// A patch read into its items. The text is borrowed from the caller and must outlive the profile.
struct Profile {
  // One change of a patch: the item with that id replaced by `item` (appended when absent), or removed
  // when `item` is null. The item is borrowed for the call.
  struct ItemChange {
    std::string_view id;
    const zyaml::Value* item;
  };

  zyaml::Sequence items;
  std::string_view text;

  static Result<Profile> parse(std::string_view text);
  // The position of the item whose `id` is the string `id`; "dsh_config_conflict: Duplicate <id> patch"
  // when two items have it.
  static Result<std::optional<std::size_t>> index(const zyaml::Sequence& items, std::string_view id);
  // The item itself, or null.
  static Result<const zyaml::Value*> item(const zyaml::Sequence& items, std::string_view id);
  // Fails when a plugin insert list already routes the provider plugin to the zeptu route.
  static Result<void> check_route_insert(const zyaml::Sequence& items);
  // The zeptu route of item "llm-pi-ai", as it stands, or none.
  static Result<std::optional<zyaml::Value>> provider(const zyaml::Sequence& items);
  // The new text of the patch with the item of that id replaced by `item` (appended when absent), or
  // removed when `item` is none. The profile is not changed.
  static Result<std::string> change_patch(const Profile& profile, std::string_view id,
                                          const std::optional<zyaml::Value>& item);
  // Several changes made one after the other on the text, then proved together: the final text is read
  // back once against the items it should hold.
  static Result<std::string> change_patch(const Profile& profile, std::span<const ItemChange> changes);
};

// One per-profile patch of a harness home.
struct ProfileFile {
  fs::path path;
  std::optional<std::string> bytes;  // none: the file does not exist
  std::string name;                  // "web", "desktop", "headless" or "acp"
};

}  // namespace dsh_config
