/*
 * Prepares the file edits that point Claude Desktop at the gateway, and reads back the profile
 * currently applied. A connection touches three files: the settings, a new profile under a fresh
 * identifier, and the index that names the applied profile. The index links to the profile file by
 * that identifier, so both must carry the same one. Models are screened first by two compiled
 * patterns, and edits reach the caller's work list only when all of them could be prepared.
 */
#include "local/config/claude_desktop.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

// Must precede the pcre2.h include: it makes the unsuffixed PCRE2 names stand for the 8-bit
// functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "common/unicode.hpp"
#include "common/uuid.hpp"
#include "local/config/discovery.hpp"
#include "local/error.hpp"
#include "local/storage/paths.hpp"

namespace config {

namespace {

// The model rules: which identifiers the desktop app can use through the gateway. Both patterns search
// the lower-cased identifier anywhere; ASCII semantics (no Unicode mode), so \b is an ASCII word boundary.
constexpr std::string_view kRules = R"json({
  "accepted": "claude|sonnet|opus|haiku|fable|mythos|anthropic",
  "rejected": "ark-code|astron|command-r|deepseek|doubao|gemini|gemma|glm|gpt|grok|hermes|hy3|kimi|lfm|\\bling\\b|llama|longcat|mimo|minimax|mistral|mixtral|moonshot|nemotron|openai|phi-|qianfan|qwen|tc-code|\\bunic\\b|yi-|stepfun|step-3|seed-|bytedance|hunyuan|granite|amazon\\.nova|nova-|devstral|ministral|ernie|codex|arcee|trinity|abab|phi\\d|\\bk2\\.|\\bm2\\.|jamba|arctic|solar|mercury|zamba|kat-coder|\\bds-|dpsk"
}
)json";

constexpr std::size_t kMaxLabelBytes = 200;
constexpr std::string_view kManagedName = "Zeptu";

// The rules are compiled into the program, so no input or retry can mend them; the process aborts
// instead of running without a model check.
[[noreturn]] void broken_rules(std::string_view why) {
  std::fprintf(stderr, "Claude desktop model rules are broken: %.*s\n", static_cast<int>(why.size()), why.data());
  std::abort();
}

// Owns one compiled pattern and frees it on destruction. Copying is deleted because two owners
// would free the same code twice.
class Pattern {
 public:
  explicit Pattern(const std::string& text) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // The options are 0, so matching is case-sensitive and byte by byte; callers must lower-case
    // the subject first.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, &error, &offset, nullptr);
    if (code_ == nullptr) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      broken_rules(reinterpret_cast<const char*>(message));
    }
  }
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Match data is created for each call, so the shared compiled pattern is only read and searches
  // can run at the same time.
  bool search(std::string_view subject) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data.get(),
                               nullptr);
    // PCRE2 returns a negative number for no match and for a matching error alike; both count as
    // not found.
    return rc >= 0;
  }

 private:
  pcre2_code* code_ = nullptr;
};

struct Rules {
  Pattern accepted;
  Pattern rejected;
};

std::string rule_text(const Json& rules, const char* key) {
  const Json* value = rules.is_object() ? common::member(rules, key) : nullptr;
  if (value == nullptr || !value->is_string()) broken_rules(key);
  return value->get<std::string>();
}

const Rules& rules() {
  // Compiled once, on the first call; the language makes that initialisation thread-safe. The
  // patterns are built directly in place, which is why the non-copyable type works here.
  static const Rules compiled = [] {
    auto parsed = common::parse_json(kRules);
    if (!parsed) broken_rules(parsed.error());
    return Rules{Pattern(rule_text(*parsed, "accepted")), Pattern(rule_text(*parsed, "rejected"))};
  }();
  return compiled;
}

// The identifier becomes a file name, and this character set leaves out "/" and ".", so it cannot
// lead out of the library folder. Upper-case hex digits are refused, and hyphen positions are not
// checked.
bool is_profile_id(const std::string& id) {
  if (id.size() != 36) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
  }
  return true;
}

}  // namespace

bool claude_desktop_accepts(std::string_view model) {
  const std::string lowered = common::to_lower_full(model);
  const Rules& r = rules();
  // Both conditions are needed: "claude-sonnet" passes, "claude-gpt" is refused by the second
  // pattern, and a name that matches neither pattern is refused by the first.
  return r.accepted.search(lowered) && !r.rejected.search(lowered);
}

std::string claude_model_label(std::string_view model, const Json* label) {
  if (label != nullptr && label->is_string()) {
    const auto& text = label->get_ref<const std::string&>();
    // The limit counts bytes before trimming, so surrounding spaces use it up too. An unsuitable
    // label is not an error; the model identifier takes its place.
    if (text.size() <= kMaxLabelBytes && !common::is_blank(text) && !common::has_control(text)) {
      return std::string(common::trim_white_space(text));
    }
  }
  return std::string(model);
}

Result<std::optional<Json>> active_claude_profile(const fs::path& home) {
  ZEPTU_ASSIGN_OR_RETURN(const fs::path library, storage::home_path_of(home / "configLibrary"));
  ZEPTU_ASSIGN_OR_RETURN(const std::optional<Json> index, read_json_config(library / "_meta.json"));
  // A missing index, one that is not an object, or an unusable identifier means that no profile is
  // active. Errors are kept for failed reads.
  if (!index || !index->is_object()) return std::optional<Json>();
  auto applied = common::string_member(*index, "appliedId");
  if (!applied || !is_profile_id(*applied)) return std::optional<Json>();
  return read_json_config(library / (*applied + ".json"));
}

Result<void> select_claude_profile(Json& index, const std::string& profile_id) {
  if (!index.is_object()) return common::fail("invalid_config: Claude metadata must be an object");
  // Set before the entries are checked, so after an error the index may already be changed and
  // must be discarded.
  index["appliedId"] = profile_id;
  if (!index.contains("entries")) index["entries"] = Json::array();
  Json& entries = index["entries"];
  if (!entries.is_array()) return common::fail("invalid_config: Claude profile entries must be an array");
  Json kept = Json::array();
  for (Json& entry : entries) {
    const Json* name = entry.is_object() ? common::member(entry, "name") : nullptr;
    // Drops earlier entries with the managed name, so repeated connections do not pile up: [A,
    // Zeptu(old), B] becomes [A, B, Zeptu(new)]. Entries of an unexpected shape are kept as they
    // are.
    if (name != nullptr && name->is_string() && name->get_ref<const std::string&>() == kManagedName) continue;
    kept.push_back(std::move(entry));
  }
  kept.push_back(Json{{"id", profile_id}, {"name", kManagedName}});
  entries = std::move(kept);
  return {};
}

Result<void> claude_desktop_edits(const PreviewInput& input, PreviewWork& work) {
  for (const auto& model : input.models) {
    if (!claude_desktop_accepts(model)) {
      return common::fail(fmt::format(
          "claude_desktop_incompatible_model: Claude Desktop requires an Anthropic gateway model. Unsupported model: {}",
          model));
    }
  }
  // Edits gather here first, so an error return further down leaves work.edits as it was.
  std::vector<storage::FileEdit> edits;

  const fs::path settings_path = input.home / "claude_desktop_config.json";
  ZEPTU_ASSIGN_OR_RETURN(const std::optional<std::string> settings_bytes, storage::read_small(settings_path));
  // Both files keep the text of the numbers the connection does not own.
  common::ExactNumbers numbers;
  ZEPTU_ASSIGN_OR_RETURN(Json settings, read_config_json(settings_bytes, &numbers));
  if (!settings.is_object()) return common::fail("invalid_config: Claude Desktop settings must be an object");
  settings["deploymentMode"] = "3p";
  ZEPTU_ASSIGN_OR_RETURN(std::string settings_text, pretty_config(settings, numbers));
  // The bytes read earlier go along with the new text, so the edit records which content it was
  // based on.
  ZEPTU_TRY(push_edit(edits, settings_path, settings_bytes, std::move(settings_text)));

  const fs::path library = input.home / "configLibrary";
  const fs::path index_path = library / "_meta.json";
  ZEPTU_ASSIGN_OR_RETURN(const std::optional<std::string> index_bytes, storage::read_small(index_path));

  const std::string profile_id = common::uuid_v4();
  const Json* labels = common::member(input.payload, "modelLabels");
  // Labels of the wrong type are treated as absent, and the models then show their identifiers.
  if (labels != nullptr && !labels->is_object()) labels = nullptr;
  Json models = Json::array();
  for (const auto& model : input.models) {
    const Json* label = labels != nullptr ? common::member(*labels, model) : nullptr;
    models.push_back(Json{{"name", model}, {"labelOverride", claude_model_label(model, label)}});
  }
  const Json profile{
      {"inferenceProvider", "gateway"},
      {"inferenceCredentialKind", "static"},
      {"inferenceGatewayBaseUrl", api_origin()},
      {"inferenceGatewayApiKey", input.api_key},
      {"inferenceGatewayAuthScheme", "bearer"},
      {"modelDiscoveryEnabled", false},
      {"inferenceModels", std::move(models)},
  };
  ZEPTU_ASSIGN_OR_RETURN(std::string profile_text, pretty_config(profile));
  // The identifier is new on each call, so there is no earlier content to pass for this file.
  ZEPTU_TRY(push_edit(edits, library / (profile_id + ".json"), std::nullopt, std::move(profile_text)));

  ZEPTU_ASSIGN_OR_RETURN(Json index, read_config_json(index_bytes, &numbers));
  ZEPTU_TRY(select_claude_profile(index, profile_id));
  ZEPTU_ASSIGN_OR_RETURN(std::string index_text, pretty_config(index, numbers));
  ZEPTU_TRY(push_edit(edits, index_path, index_bytes, std::move(index_text)));

  for (auto& edit : edits) work.edits.push_back(std::move(edit));
  return {};
}

}  // namespace config
