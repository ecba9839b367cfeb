// The zeptu route and the credential document: the route built from a payload and from an earlier route,
// recognition of an own route, the route put into a patch, and the key set in the credential file.
#include "local/dsh_config/route.hpp"

#include <gtest/gtest.h>

#include <string>

#include "local/config/preview.hpp"
#include "support/check.hpp"
#include "support/number_texts.hpp"

namespace {

using common::Json;
using dsh_config::Profile;
using zyaml::Value;
using testing_support::error_of;

// A text that cannot be read is recorded as a failure and the test goes on with a default value,
// since this function has to return something.
Value read_yaml(const std::string& text) {
  auto value = zyaml::read(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Value();
}

// The fallback text equals no expected YAML, so a value that cannot be written shows up in the
// comparison.
std::string write_yaml(const Value& value) { return zyaml::write(value).value_or("unwritable"); }

// Set during static initialisation, before main runs. The expected addresses are built from it, so
// the tests hold for whichever origin the configuration gives.
const std::string origin = config::api_origin();

TEST(DshRoute, ProtocolsAndPayloadErrors) {
  struct Case {
    Json payload;
    std::string answer;  // "api baseURL" or the error
  };
  // Both OpenAI protocols get the origin with `/v1`, the Anthropic one the bare origin. A missing
  // protocol means openai-completions, but null is an error of its own. Protocol names are matched
  // exactly, with neither case folding nor trimming, while a model made of blanks counts as
  // missing.
  const Case cases[] = {
      {{{"model", "m"}}, "openai-completions " + origin + "/v1"},
      {{{"model", "m"}, {"protocol", "openai-responses"}}, "openai-responses " + origin + "/v1"},
      {{{"model", "m"}, {"protocol", "anthropic-messages"}}, "anthropic-messages " + origin},
      {{{"model", "m"}, {"protocol", "Anthropic-Messages"}}, "invalid_protocol: Unsupported DeepSeek Harness protocol"},
      {{{"model", "m"}, {"protocol", " openai-responses"}}, "invalid_protocol: Unsupported DeepSeek Harness protocol"},
      {{{"model", "m"}, {"protocol", nullptr}}, "invalid_protocol: Expected a DeepSeek Harness protocol name"},
      {{{"model", "m"}, {"protocol", 3}}, "invalid_protocol: Expected a DeepSeek Harness protocol name"},
      {{{"model", "  "}}, "invalid_input: model is required"},
      {Json::object(), "invalid_input: model is required"},
      {{{"model", "m"}, {"models", Json::array()}}, "invalid_model: Select between 1 and 128 models"},
      {{{"model", "m"}, {"models", {"x"}}}, "invalid_model: The default model must be included in models"},
  };
  for (const auto& c : cases) {
    auto route = dsh_config::update_provider(std::nullopt, c.payload);
    // Success and error share one text, so a payload that is wrongly accepted shows the route it
    // produced.
    std::string answer = route ? *route->get("api")->as_string() + " " + *route->get("baseURL")->as_string() : route.error();
    EXPECT_EQ(answer, c.answer) << c.payload.dump();
  }
}

TEST(DshRoute, NewRouteHasItsKeysInOrder) {
  // The default model `b` comes first although the list starts with `a`, and the second `a` is
  // dropped. The label of `a` keeps its outer blanks, which is why YAML quotes it; the tab label
  // of `b` gives no name.
  Json payload = {{"model", "b"}, {"models", {"a", "b", "a"}}, {"modelLabels", {{"a", " Model A "}, {"b", "\t"}}}};
  auto route = dsh_config::update_provider(std::nullopt, payload);
  ASSERT_TRUE(route) << route.error();
  EXPECT_EQ(write_yaml(*route),
            "displayName: Zeptu\n"
            "apiKeyEnv: ZEPTU_DSH_API_KEY\n"
            "api: openai-completions\n"
            "baseURL: " + origin + "/v1\n"
            "models:\n"
            "- id: b\n"
            "- id: a\n"
            "  name: ' Model A '\n");
  // A freshly built route has to pass the application's own recognition, or a later look at the
  // file would take it for somebody else's.
  EXPECT_TRUE(dsh_config::owned(*route));
}

TEST(DshRoute, LabelsWithAControlCharacterAreNotNames) {
  struct Case {
    std::string label;
    bool used;
  };
  // Refused are the codes up to 1F, 7F, and U+0080 to U+009F; U+00A0 is the first one past that
  // range and is used. The label with a NUL needs its explicit length 3, because a plain literal
  // would end at the NUL and leave the usable label `A`.
  const Case cases[] = {
      {"A\tB", false},           {std::string("A\0B", 3), false}, {"A\x1F", false},
      {"A\x7F", false},          {"A\u0080B", false},             {"A\u0085B", false},
      {"A\u009F", false},        {"A\u00A0B", true},              {"Model \u00E9", true},
  };
  for (const auto& c : cases) {
    Json payload = {{"model", "m"}, {"modelLabels", {{"m", c.label}}}};
    auto route = dsh_config::update_provider(std::nullopt, payload);
    // A refused label is not an error: the route is still built and only the name is left out.
    ASSERT_TRUE(route) << route.error();
    const Value& entry = route->get("models")->as_sequence()->front();
    const Value* name = entry.get("name");
    EXPECT_EQ(name != nullptr, c.used) << Json(c.label).dump();
    if (name != nullptr) {
      // A label that is used arrives unchanged, byte for byte.
      EXPECT_EQ(*name->as_string(), c.label);
    }
  }
}

TEST(DshRoute, EarlierRouteKeepsWhatTheUserAdded) {
  // The keys stand in another order than in a new route, and `custom` sits among them, so the
  // results show whether places are kept as well as values.
  const Value earlier = read_yaml(
      "displayName: Old\n"
      "custom: kept\n"
      "api: openai-completions\n"
      "compat: {maxTokensField: max_tokens}\n"
      "baseURL: " + origin + "/v1\n"
      "apiKeyEnv: ZEPTU_DSH_API_KEY\n"
      "models:\n"
      "- {id: a, name: Old A, contextWindow: 128000}\n"
      "- {id: gone, name: Gone}\n");
  // The earlier route has to count as the application's own, otherwise the updates below would
  // start from a route of another kind.
  ASSERT_TRUE(dsh_config::owned(earlier));

  // The same protocol keeps compat and the user's keys; a model that stays keeps its extra keys and
  // its name when the new label is unusable; a model no longer selected disappears.
  Json same = {{"model", "a"}, {"models", {"a", "new"}}, {"modelLabels", {{"a", std::string(201, 'x')}, {"new", "New"}}}};
  auto kept = dsh_config::update_provider(earlier, same);
  ASSERT_TRUE(kept);
  // Known keys are overwritten where they stand: `displayName` changes from Old to Zeptu in first
  // place. Flow mappings such as compat come back in block style, because the whole value is
  // written anew.
  EXPECT_EQ(write_yaml(*kept),
            "displayName: Zeptu\n"
            "custom: kept\n"
            "api: openai-completions\n"
            "compat:\n"
            "  maxTokensField: max_tokens\n"
            "baseURL: " + origin + "/v1\n"
            "apiKeyEnv: ZEPTU_DSH_API_KEY\n"
            "models:\n"
            "- id: a\n"
            "  name: Old A\n"
            "  contextWindow: 128000\n"
            "- id: new\n"
            "  name: New\n");

  // Another protocol drops compat (the last key takes its place) and changes the address.
  Json other = {{"model", "a"}, {"protocol", "anthropic-messages"}};
  // Without a `models` list the default model is the only one selected, so `gone` drops out here
  // too.
  auto switched = dsh_config::update_provider(earlier, other);
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->get("compat"), nullptr);
  // The earlier order is api, compat, baseURL, apiKeyEnv, models. Removing compat moves models
  // into its place, which gives api, models, baseURL, apiKeyEnv.
  EXPECT_EQ(write_yaml(*switched),
            "displayName: Zeptu\n"
            "custom: kept\n"
            "api: anthropic-messages\n"
            "models:\n"
            "- id: a\n"
            "  name: Old A\n"
            "  contextWindow: 128000\n"
            "baseURL: " + origin + "\n"
            "apiKeyEnv: ZEPTU_DSH_API_KEY\n");
}

TEST(DshRoute, OwnedRoutes) {
  struct Case {
    std::string route;
    bool owned;
  };
  // Ownership rests on api, baseURL and apiKeyEnv together; `models: 3` does not matter, and tags
  // on the values are ignored. The address has to be exactly the one that belongs to the protocol,
  // so `/v1` is wrong for anthropic-messages and a trailing slash is wrong for openai-completions.
  // A list or a plain text answers false, not an error.
  const Case cases[] = {
      {"{api: openai-responses, baseURL: '" + origin + "/v1', apiKeyEnv: ZEPTU_DSH_API_KEY}", true},
      {"{api: anthropic-messages, baseURL: '" + origin + "', apiKeyEnv: ZEPTU_DSH_API_KEY, models: 3}", true},
      {"!t {api: openai-completions, baseURL: '" + origin + "/v1', apiKeyEnv: !s ZEPTU_DSH_API_KEY}", true},
      {"{api: anthropic-messages, baseURL: '" + origin + "/v1', apiKeyEnv: ZEPTU_DSH_API_KEY}", false},
      {"{api: openai-completions, baseURL: '" + origin + "/v1/', apiKeyEnv: ZEPTU_DSH_API_KEY}", false},
      {"{api: openai-completions, baseURL: 'https://elsewhere.test/v1', apiKeyEnv: ZEPTU_DSH_API_KEY}", false},
      {"{api: openai-completions, baseURL: '" + origin + "/v1', apiKeyEnv: OTHER_KEY}", false},
      {"{api: openai-completions, baseURL: '" + origin + "/v1'}", false},
      {"{api: other, baseURL: '" + origin + "/v1', apiKeyEnv: ZEPTU_DSH_API_KEY}", false},
      {"[api, baseURL]", false},
      {"text", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dsh_config::owned(read_yaml(c.route)), c.owned) << c.route;
}

TEST(DshRoute, PutsTheRouteIntoThePatch) {
  // A stub is enough, since this test is about where the route is placed and not about what it
  // holds.
  const Value route = read_yaml("{api: x}");
  struct Case {
    std::string text;
    std::string expected;
  };
  // Only the llm-pi-ai item is rendered anew. The comment before `other` survives, while the one
  // inside the item is lost and the plain y returns quoted, as YAML 1.1 readers may take it for a
  // boolean. A null config is filled in where it stands, but `config: 5` is refused. An earlier
  // zeptu route is replaced whole, and its neighbour `mine` stays.
  const Case cases[] = {
      {"", "- id: llm-pi-ai\n  config:\n    providers:\n      zeptu:\n        api: x\n"},
      {"# mine\n- id: other\n", "# mine\n- id: other\n- id: llm-pi-ai\n  config:\n    providers:\n      zeptu:\n        api: x\n"},
      {"- disabled: false\n  config: ~\n  id: llm-pi-ai  # comment replaced with the item\n- id: z\n",
       "- disabled: false\n  config:\n    providers:\n      zeptu:\n        api: x\n  id: llm-pi-ai\n- id: z\n"},
      {"- id: llm-pi-ai\n  config:\n    timeout: 5\n    providers:\n      mine: {api: y}\n      zeptu: {api: old}\n",
       "- id: llm-pi-ai\n  config:\n    timeout: 5\n    providers:\n      mine:\n        api: 'y'\n      zeptu:\n        api: x\n"},
      {"- id: llm-pi-ai\n  config: 5\n", "invalid_config: DeepSeek Harness llm-pi-ai config must be a mapping"},
      {"- id: llm-pi-ai\n  config: {providers: [1]}\n", "invalid_config: DeepSeek Harness providers must be a mapping"},
      {"- id: llm-pi-ai\n- id: llm-pi-ai\n", "dsh_config_conflict: Duplicate llm-pi-ai patch"},
  };
  for (const auto& c : cases) {
    auto profile = Profile::parse(c.text);
    // Parsing accepts even the texts with a wrong config or a duplicate item, so those errors have
    // to come from set_provider.
    ASSERT_TRUE(profile) << c.text;
    auto text = dsh_config::set_provider(*profile, route);
    EXPECT_EQ(text ? *text : text.error(), c.expected) << c.text;
  }
}

TEST(DshCredentials, DocumentsAndTheKey) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;  // the new file text, or the error
  };
  // One answer covers any readable document of the wrong shape, be it the version, refs, records
  // or the root.
  const std::string migrate = "invalid_config: Open DeepSeek Harness to migrate the credential file before connecting";
  const Case cases[] = {
      {"missing or empty", "", "version: 1\nrefs:\n  ZEPTU_DSH_API_KEY: sk-new\nrecords: {}\n"},
      {"only a byte-order mark and blanks", "\xEF\xBB\xBF \n\t\n", "version: 1\nrefs:\n  ZEPTU_DSH_API_KEY: sk-new\nrecords: {}\n"},
      {"refs null", "version: 1\nrefs: null\n", "version: 1\nrefs:\n  ZEPTU_DSH_API_KEY: sk-new\n"},
      {"other refs kept, key replaced in place",
       "# old comment\nversion: 1\nrefs:\n  ZEPTU_DSH_API_KEY: sk-old\n  OTHER: x\nrecords:\n  r: {a: 1}\n",
       "version: 1\nrefs:\n  ZEPTU_DSH_API_KEY: sk-new\n  OTHER: x\nrecords:\n  r:\n    a: 1\n"},
      {"same key kept byte for byte even with anchors", "version: 1\nrefs: &r\n  ZEPTU_DSH_API_KEY: sk-new\nrecords: {a: *r}\n",
       "version: 1\nrefs: &r\n  ZEPTU_DSH_API_KEY: sk-new\nrecords: {a: *r}\n"},
      {"anchors and another key", "version: 1\nrefs: &r\n  A: b\nrecords: {a: *r}\n",
       "invalid_config: The DeepSeek Harness credential file uses YAML references or tags"},
      {"version 2", "version: 2\nrefs: {}\n", migrate},
      {"version as text", "version: '1'\n", migrate},
      {"version as a float", "version: 1.0\n", migrate},
      {"no version", "refs: {}\n", migrate},
      {"refs as a list", "version: 1\nrefs: [a]\n", migrate},
      {"records as text", "version: 1\nrecords: x\n", migrate},
      {"root a list", "- 1\n", migrate},
      {"unreadable", "version: [1\n", "invalid_config: Invalid DeepSeek Harness credential file YAML at line 2, column 1"},
  };
  for (const auto& c : cases) {
    auto document = dsh_config::credential_document(c.text);
    std::string answer;
    if (!document) {
      answer = document.error();
    } else {
      // put_credential takes the text as well as the parsed document. When the key is already
      // there, the text can be returned as it is, anchors included; with another key the document
      // has to be written anew, and one with anchors is refused.
      auto text = dsh_config::put_credential(c.text, std::move(*document), "sk-new");
      answer = text ? *text : text.error();
    }
    EXPECT_EQ(answer, c.expected) << c.name;
  }
}

// The credential file is written whole and the route item is rendered anew: the numbers of both that the
// connection does not own keep their text.
TEST(DshCredentials, NumbersKeepTheirText) {
  using testing_support::holds_number;
  const auto& numbers = testing_support::kKeptNumberTexts;
  std::string records, extra;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    // Four blanks put the numbers under `r` of the credential file, six put them under `limits` of
    // the patch. Each gets a key of its own, n0, n1 and so on.
    records += "    n" + std::to_string(i) + ": " + std::string(numbers[i]) + "\n";
    extra += "      n" + std::to_string(i) + ": " + std::string(numbers[i]) + "\n";
  }
  const std::string credentials = "version: 1\nrefs: {}\nrecords:\n  r:\n" + records;
  auto document = dsh_config::credential_document(credentials);
  ASSERT_TRUE(document) << document.error();
  // `refs` is empty, so the key is new and the document really is written anew. With the key
  // already present the text would come back untouched and prove nothing about numbers.
  auto written = dsh_config::put_credential(credentials, std::move(*document), "sk-new");
  ASSERT_TRUE(written) << written.error();

  // The item already exists, so adding the route renders `timeout` and `limits` again. A round
  // trip through a floating-point value could turn 1E+2 into 100.
  const std::string patch = "- id: llm-pi-ai\n  config:\n    timeout: 1E+2\n    limits:\n" + extra;
  auto profile = Profile::parse(patch);
  ASSERT_TRUE(profile) << profile.error();
  auto route = dsh_config::update_provider(std::nullopt, {{"model", "m"}});
  ASSERT_TRUE(route) << route.error();
  auto connected = dsh_config::set_provider(*profile, *route);
  ASSERT_TRUE(connected) << connected.error();
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    // The colon belongs to the key, so that a search for n1 does not stop at n10.
    const std::string key = "n" + std::to_string(i) + ": ";
    EXPECT_TRUE(holds_number(*written, "    " + key, numbers[i])) << numbers[i] << "\n" << *written;
    EXPECT_TRUE(holds_number(*connected, "      " + key, numbers[i])) << numbers[i] << "\n" << *connected;
  }
  EXPECT_TRUE(holds_number(*connected, "    timeout: ", "1E+2")) << *connected;
}

TEST(DshCredentials, HeadlessItemAndTheCredentialSwitch) {
  auto patch = dsh_config::headless_credentials_patch();
  ASSERT_TRUE(patch);
  // The exact text matters, because the restore of a headless profile looks for this same item.
  EXPECT_EQ(*zyaml::write_item(*patch), "- disabled: false\n  id: credentials\n");

  struct Case {
    std::string text;
    std::string answer;
  };
  // Only a boolean true on the credentials item switches it off. A tag before the value changes
  // nothing, the quoted 'true' is a string and does not count, and a missing key or item means
  // false.
  const Case cases[] = {
      {"- id: credentials\n  disabled: true\n", "true"},
      {"- id: credentials\n  disabled: !b true\n", "true"},
      {"- id: credentials\n  disabled: 'true'\n", "false"},
      {"- id: credentials\n", "false"},
      {"- id: other\n  disabled: true\n", "false"},
      {"- id: credentials\n- id: credentials\n", "dsh_config_conflict: Duplicate credentials patch"},
  };
  for (const auto& c : cases) {
    auto profile = Profile::parse(c.text);
    ASSERT_TRUE(profile);
    auto off = dsh_config::credential_disabled(profile->items);
    // `off` on its own only tells whether there was an answer; the answer is `*off`. Testing the
    // outer value alone would report each readable profile as switched off.
    EXPECT_EQ(off ? (*off ? "true" : "false") : off.error(), c.answer) << c.text;
  }
}

}  // namespace
