#include "local/config/codex_writer.hpp"

#include <gtest/gtest.h>

#include "config_fixture.hpp"
#include "local/dispatch.hpp"
#include "local/wiring/wiring.hpp"
#include "local/config/catalogue.hpp"
#include "local/config/codex_route.hpp"
#include "local/reasoning/reasoning.hpp"
#include "local/storage/paths.hpp"
#include "toml/document.hpp"

namespace {

namespace fs = std::filesystem;
using common::Json;
using config_fixture::Machine;
using config_fixture::ScopedEnv;

const std::string kKey = "sk-codex-secret";
const std::string kGateway = config::gateway_base_url();
const std::string kChatgptAuth = R"({"auth_mode": "chatgpt", "tokens": {"access_token": "at-1", "refresh_token": "rt"}, "last_refresh": "x"})";

ztoml::Document toml(const std::string& text) {
  auto doc = ztoml::Document::parse(text);
  EXPECT_TRUE(doc) << (doc ? "" : doc.error());
  return doc ? std::move(*doc) : ztoml::Document();
}

std::optional<std::string> str(const ztoml::Document& doc, const ztoml::Path& path) {
  auto item = doc.get(path);
  if (!item || item->as_string() == nullptr) return std::nullopt;
  return *item->as_string();
}

// The Codex branch on a fixture home with no client variables in the environment and the platform paths
// of the fixture machine (no Codex tool until a test writes one).
struct Branch {
  Machine m;
  ScopedEnv env{config_fixture::no_client_variables()};
  testing_support::ScopedPaths scoped{m.paths};
  config::PreviewWork work;

  common::Result<void> run(Json payload = Json::object(), std::vector<std::string> models = {"gpt-5.4"},
                           const std::string& agent = "codex-cli") {
    work = {};
    const config::PreviewInput input{payload, agent, m.home, kKey, std::move(models)};
    return config::codex_edits(input, work);
  }
  const storage::FileEdit* edit(const std::string& name) const {
    for (const auto& e : work.edits) {
      if (e.path == m.home / name) return &e;
    }
    return nullptr;
  }
  std::string after(const std::string& name) const {
    const auto* e = edit(name);
    EXPECT_NE(e, nullptr) << name;
    return e ? std::get<storage::WholeBytes>(e->content) : std::string();
  }
  // Writes every edit to the home, as an apply would.
  void apply() const {
    for (const auto& e : work.edits) m.write(fs::relative(e.path, m.home).string(), std::get<storage::WholeBytes>(e.content));
  }
  bool has_warning(std::string_view text) const {
    return std::find(work.warnings.begin(), work.warnings.end(), text) != work.warnings.end();
  }
};

// A configuration in TOML 1.1, as the Codex client reads it.
constexpr const char* kToml11Config =
    "model = \"old\" # mine\n"
    "\n"
    "[mcp_servers.docs]\ncommand = \"docs\"\nenv = {\n  A = \"1\", # note\n  B = \"\\x41\\e\",\n}\n"
    "\n"
    "[notice]\ntea = 16:30\nsince = 1979-05-27 07:32\n"
    "\n"
    "[profiles.work]\nmodel = \"o3\"\nopts = { a = 1, }\n";

constexpr std::string_view kProviderWarning = "Changing the Codex provider may separate existing history";
constexpr std::string_view kForcedWarning = "forced_login_method was removed for API-key mode; original remains backed up";

TEST(CodexBranch, ApiKeyRouteOnAnEmptyHome) {
  Branch b;
  ASSERT_TRUE(b.run());
  ASSERT_EQ(b.work.edits.size(), 3u);
  EXPECT_EQ(b.work.edits[0].path, b.m.home / "zeptu-models.json");
  EXPECT_EQ(b.work.edits[1].path, b.m.home / "config.toml");
  EXPECT_EQ(b.work.edits[2].path, b.m.home / "auth.json");
  EXPECT_TRUE(b.work.warnings.empty());
  EXPECT_TRUE(b.work.related.empty());

  const auto doc = toml(b.after("config.toml"));
  EXPECT_EQ(str(doc, {"model"}), "gpt-5.4");
  EXPECT_EQ(str(doc, {"model_provider"}), "openai");
  EXPECT_EQ(str(doc, {"openai_base_url"}), kGateway);
  EXPECT_EQ(str(doc, {"model_reasoning_effort"}), "xhigh");
  EXPECT_EQ(str(doc, {"model_catalog_json"}), (b.m.home / "zeptu-models.json").string());
  EXPECT_FALSE(doc.get({"model_providers"}));

  EXPECT_EQ(Json::parse(b.after("auth.json")), (Json{{"auth_mode", "apikey"}, {"OPENAI_API_KEY", kKey}}));
  EXPECT_EQ(b.after("auth.json"), Json::parse(b.after("auth.json")).dump(2));
  EXPECT_EQ(b.edit("auth.json")->before, "(credential contents hidden)");
  EXPECT_EQ(b.edit("auth.json")->after, "(API-key credentials updated; contents hidden)");

  const Json catalog = Json::parse(b.after("zeptu-models.json"));
  EXPECT_EQ(catalog, config::codex_catalog({"gpt-5.4"}, Json::object(), config::codex_base_instructions()));
  for (const auto& e : b.work.edits) EXPECT_EQ(e.after.find(kKey), std::string::npos) << e.path;
}

TEST(CodexBranch, ApiKeyRouteKeepsOtherAuthMembersAndRemovesTheLogin) {
  Branch b;
  b.m.write("auth.json", R"({"auth_mode": "chatgpt", "tokens": {"access_token": "at"}, "last_refresh": "t", "keep": [1]})");
  ASSERT_TRUE(b.run());
  EXPECT_EQ(Json::parse(b.after("auth.json")), (Json{{"auth_mode", "apikey"}, {"OPENAI_API_KEY", kKey}, {"keep", {1}}}));
}

TEST(CodexBranch, LoginPreservingRouteNeedsAChatgptLogin) {
  struct Case {
    const char* auth;
    const char* config;
  };
  const Case cases[] = {
      {nullptr, ""},
      {R"({"auth_mode": "apikey", "tokens": {"access_token": "at"}})", ""},
      {R"({"tokens": {"access_token": "   "}})", ""},
      {"[1]", ""},
      {kChatgptAuth.c_str(), "profile = \"p\"\n[profiles.p]\nforced_login_method = \"api\"\n"},
      {kChatgptAuth.c_str(), "forced_login_method = \"api\"\n"},
  };
  for (const auto& c : cases) {
    Branch b;
    if (c.auth) b.m.write("auth.json", c.auth);
    b.m.write("config.toml", c.config);
    auto r = b.run(Json{{"preserveCodexLogin", true}});
    ASSERT_FALSE(r) << (c.auth ? c.auth : "(no auth)") << " / " << c.config;
    EXPECT_EQ(r.error(), "codex_login_required: ChatGPT login is missing or disabled");
    EXPECT_TRUE(b.work.edits.empty());
  }
}

TEST(CodexBranch, LoginPreservingRouteWritesTheManagedProvider) {
  Branch b;
  b.m.write("auth.json", kChatgptAuth);
  b.m.write("config.toml",
            "model = \"old\"\nopenai_base_url = \"https://elsewhere/v1\"\nprofile = \"work\"\n\n"
            "[profiles.work]\nopenai_base_url = \"" + kGateway + "\"\nmodel = \"old\"\n");
  ASSERT_TRUE(b.run(Json{{"preserveCodexLogin", true}}));
  ASSERT_EQ(b.work.edits.size(), 2u);  // the catalogue and config.toml; auth.json is not edited
  EXPECT_EQ(b.work.edits[0].path, b.m.home / "zeptu-models.json");
  EXPECT_EQ(b.work.edits[1].path, b.m.home / "config.toml");
  ASSERT_EQ(b.work.related.size(), 1u);
  EXPECT_EQ(b.work.related[0].path, b.m.home / "auth.json");
  EXPECT_EQ(b.work.related[0].hash, storage::sha(kChatgptAuth));
  EXPECT_EQ(b.work.warnings, std::vector<std::string>{std::string(kProviderWarning)});
  // The bearer token hides the whole file in the preview.
  EXPECT_EQ(b.edit("config.toml")->before, "(credential contents hidden)");
  EXPECT_EQ(b.edit("config.toml")->after, "(API-key credentials updated; contents hidden)");

  const auto doc = toml(b.after("config.toml"));
  EXPECT_EQ(str(doc, {"model_provider"}), "zeptu_connect");
  EXPECT_FALSE(doc.get({"openai_base_url"}));
  EXPECT_FALSE(doc.get({"profiles", "work", "openai_base_url"}));  // removed from the active profile too
  EXPECT_EQ(str(doc, {"profiles", "work", "model"}), "gpt-5.4");
  EXPECT_FALSE(doc.get({"profiles", "work", "model_provider"}));   // not added to the profile
  EXPECT_TRUE(codex_route::managed_provider(doc));
  auto provider = doc.get({"model_providers", "zeptu_connect"});
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->kind(), ztoml::Kind::table);
  EXPECT_EQ(provider->keys(), (std::vector<std::string>{"name", "base_url", "wire_api", "experimental_bearer_token",
                                                         "requires_openai_auth"}));
  EXPECT_EQ(str(doc, {"model_providers", "zeptu_connect", "experimental_bearer_token"}), kKey);
  EXPECT_EQ(codex_route::effective(doc, "model_provider"), "zeptu_connect");
  EXPECT_TRUE(codex_route::check_effective_route(doc));
}

TEST(CodexBranch, PreserveFlagThatIsNotABooleanMeansTheApiKeyRoute) {
  Branch b;
  b.m.write("auth.json", R"({"tokens": {"access_token": "at"}})");
  ASSERT_TRUE(b.run(Json{{"preserveCodexLogin", "yes"}}));  // not a boolean: the API-key route
  EXPECT_TRUE(b.work.related.empty());
  ASSERT_TRUE(b.edit("auth.json"));
}

TEST(CodexBranch, QuotesInTheKeyAndModelStayInsideTheirStrings) {
  Branch b;
  b.m.write("auth.json", kChatgptAuth);
  const std::string key = "sk-\"] [evil] \\ '''";
  const std::string model = "m\"odel\\x";
  const config::PreviewInput input{Json{{"preserveCodexLogin", true}}, "codex-cli", b.m.home, key, {model}};
  ASSERT_TRUE(config::codex_edits(input, b.work));
  const auto doc = toml(b.after("config.toml"));
  EXPECT_EQ(str(doc, {"model_providers", "zeptu_connect", "experimental_bearer_token"}), key);
  EXPECT_EQ(str(doc, {"model"}), model);
  EXPECT_FALSE(doc.get({"evil"}));
  EXPECT_TRUE(codex_route::managed_provider(doc));
}

TEST(CodexBranch, ForcedLoginMethodOnTheApiKeyRoute) {
  Branch b;
  b.m.write("config.toml",
            "forced_login_method = \"chatgpt\"\nprofile = \"p\"\n[profiles.p]\nforced_login_method = \"chatgpt\"\n");
  ASSERT_TRUE(b.run());
  const auto doc = toml(b.after("config.toml"));
  EXPECT_FALSE(doc.get({"forced_login_method"}));
  EXPECT_EQ(str(doc, {"profiles", "p", "forced_login_method"}), "chatgpt");  // a profile's own stays
  EXPECT_TRUE(b.has_warning(kForcedWarning));
  EXPECT_FALSE(b.has_warning(kProviderWarning));
}

TEST(CodexBranch, ActiveProfileThatOverridesTheRouteIsRefused) {
  struct Case {
    std::string config;
    bool preserve;
    std::optional<std::string> error;  // none: accepted
  };
  const std::string managed =
      "[model_providers.zeptu_connect]\nname = \"Zeptu Connect\"\nbase_url = \"" + kGateway +
      "\"\nwire_api = \"responses\"\nexperimental_bearer_token = \"t\"\nrequires_openai_auth = true\n";
  const std::string overrides = "invalid_config: Active Codex profile \"p\" overrides ";
  const std::string tail = ". Update the profile to use the Zeptu route before connecting.";
  const Case cases[] = {
      {"profile = \"p\"\n[profiles.p]\nmodel_provider = \"custom\"\n", false, overrides + "model_provider" + tail},
      {"profile = \" p \"\n[profiles.p]\nmodel_provider = \" openai \"\n", false, std::nullopt},
      {"profile = \"p\"\n[profiles.p]\nmodel_provider = \"zeptu_connect\"\n", false, overrides + "model_provider" + tail},
      {"profile = \"p\"\n[profiles.p]\nmodel_provider = \"zeptu_connect\"\n" + managed, true, std::nullopt},
      {"profile = \"p\"\n[profiles.p]\nopenai_base_url = \"https://other/v1\"\n", false, overrides + "openai_base_url" + tail},
      {"profile = \"p\"\n[profiles.p]\nopenai_base_url = \" " + kGateway + " \"\n", false, std::nullopt},
      {"profile = \"p\"\n[profiles.p]\nexperimental_bearer_token = \"x\"\n", false,
       overrides + "experimental_bearer_token" + tail},
      {"profile = \"p\"\n[profiles.p]\nexperimental_bearer_token = \"  \"\nmodel_provider = 3\n", false, std::nullopt},
      {"profile = \" q\\\"\\\\\\tx \"\n[profiles.\"q\\\"\\\\\\tx\"]\nmodel_provider = \"x\"\n", false,
       "invalid_config: Active Codex profile \"q\\\"\\\\\\tx\" overrides model_provider" + tail},
      {"profile = \"p\"\nprofiles = 3\n", false, std::nullopt},
  };
  for (const auto& c : cases) {
    Branch b;
    b.m.write("auth.json", kChatgptAuth);
    b.m.write("config.toml", c.config);
    auto r = b.run(Json{{"preserveCodexLogin", c.preserve}});
    if (c.error) {
      ASSERT_FALSE(r) << c.config;
      EXPECT_EQ(r.error(), *c.error) << c.config;
    } else {
      EXPECT_TRUE(r) << c.config << ": " << r.error();
    }
  }
}

TEST(CodexBranch, ProviderTablesTheRoutesDoNotOwn) {
  const std::string foreign =
      "[model_providers.zeptu_connect]\nname = \"Zeptu Connect\"\nbase_url = \"" + kGateway +
      "\"\nwire_api = \"responses\"\nexperimental_bearer_token = \"t\"\nrequires_openai_auth = true\nextra = 1\n";
  const std::string inline_managed = "model_providers = { zeptu_connect = { name = \"Zeptu Connect\", base_url = \"" +
                                     kGateway +
                                     "\", wire_api = \"responses\", experimental_bearer_token = \"t\", "
                                     "requires_openai_auth = true }, other = { name = \"o\" } }\n";
  {
    Branch b;
    b.m.write("auth.json", kChatgptAuth);
    b.m.write("config.toml", foreign);
    auto r = b.run(Json{{"preserveCodexLogin", true}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "codex_provider_conflict: Existing zeptu_connect provider is not managed by Zeptu");
    ASSERT_TRUE(b.run());  // the API-key route leaves it in place
    const auto doc = toml(b.after("config.toml"));
    EXPECT_TRUE(doc.get({"model_providers", "zeptu_connect", "extra"}));
  }
  {
    Branch b;
    b.m.write("auth.json", kChatgptAuth);
    b.m.write("config.toml", "model_providers = { other = { name = \"o\" } }\n");
    auto r = b.run(Json{{"preserveCodexLogin", true}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "codex_provider_conflict: Expected a model_providers table");
  }
  {
    Branch b;
    b.m.write("config.toml", inline_managed);
    ASSERT_TRUE(b.run());
    const auto doc = toml(b.after("config.toml"));
    EXPECT_FALSE(doc.get({"model_providers", "zeptu_connect"}));
    EXPECT_EQ(str(doc, {"model_providers", "other", "name"}), "o");
    EXPECT_EQ(doc.get({"model_providers"})->kind(), ztoml::Kind::inline_table);
  }
  {
    Branch b;  // not a table at all: left alone by the API-key route
    b.m.write("config.toml", "model_providers = 5\nprofile = \"p\"\nprofiles = { p = \"text\" }\n");
    ASSERT_TRUE(b.run());
    const auto doc = toml(b.after("config.toml"));
    EXPECT_EQ(doc.get({"model_providers"})->as_integer(), 5);
    EXPECT_EQ(str(doc, {"profiles", "p"}), "text");
  }
}

TEST(CodexBranch, ReasoningEffortResolution) {
  struct Case {
    const char* config;
    Json payload;
    std::vector<std::string> models;
    std::optional<std::string> effort;  // written effort; none: key absent
    const char* error = nullptr;
  };
  const Case cases[] = {
      {"", Json::object(), {"gpt-5.4"}, "xhigh"},  // the default model's own default
      {"model_reasoning_effort = \"low\"\n", Json::object(), {"gpt-5.4"}, "low"},  // a supported current one stays
      {"model_reasoning_effort = \"ultra\"\n", Json::object(), {"gpt-5.4"}, "xhigh"},
      {"", Json{{"reasoningEffort", "medium"}}, {"gpt-5.4"}, "medium"},
      {"", Json{{"reasoningEffort", "ultra"}}, {"gpt-5.4"}, std::nullopt, "invalid_model: Unsupported reasoning effort"},
      {"", Json{{"reasoningEffort", nullptr}}, {"gpt-5.4"}, std::nullopt, "invalid_model: Unsupported reasoning effort"},
      {"", Json{{"reasoningEffort", "high"}}, {"unknown"}, std::nullopt, "invalid_model: Unsupported reasoning effort"},
      // No effort found: removed only when the payload has a "reasoning" key.
      {"model_reasoning_effort = \"high\"\n", Json::object(), {"unknown"}, "high"},
      {"model_reasoning_effort = \"high\"\n", Json{{"reasoning", nullptr}}, {"unknown"}, std::nullopt},
      {"", Json{{"reasoning", {{"mine", {{"levels", {"max", "low"}}, {"default", "max"}}}}}}, {"mine", "gpt-5.4"}, "max"},
      // Effective current effort from the active profile.
      {"model_reasoning_effort = \"high\"\nprofile = \"p\"\n[profiles.p]\nmodel_reasoning_effort = \"low\"\n",
       Json::object(), {"gpt-5.4"}, "low"},
  };
  for (const auto& c : cases) {
    Branch b;
    b.m.write("config.toml", c.config);
    auto r = b.run(c.payload, c.models);
    if (c.error) {
      ASSERT_FALSE(r) << c.payload.dump();
      EXPECT_EQ(r.error(), c.error);
      EXPECT_TRUE(b.work.edits.empty());
      continue;
    }
    ASSERT_TRUE(r) << c.payload.dump() << ": " << r.error();
    const auto doc = toml(b.after("config.toml"));
    EXPECT_EQ(str(doc, {"model_reasoning_effort"}), c.effort) << c.config << " " << c.payload.dump();
  }
}

TEST(CodexBranch, ProfileKeysFollowTheRoot) {
  Branch b;
  b.m.write("config.toml",
            "profile = \"p\"\nmodel_reasoning_effort = \"low\"\n\n[profiles.p]\nmodel = \"old\" # mine\n"
            "model_catalog_json = \"/elsewhere.json\"\nmodel_provider = \"openai\"\nopenai_base_url = \"" + kGateway +
            "\"\nmodel_reasoning_effort = \"low\"\n\n[profiles.other]\nmodel = \"untouched\"\n");
  ASSERT_TRUE(b.run(Json{{"reasoningEffort", "high"}}));
  const auto doc = toml(b.after("config.toml"));
  EXPECT_EQ(str(doc, {"profiles", "p", "model"}), "gpt-5.4");
  EXPECT_EQ(str(doc, {"profiles", "p", "model_reasoning_effort"}), "high");
  EXPECT_EQ(str(doc, {"profiles", "p", "model_catalog_json"}), (b.m.home / "zeptu-models.json").string());
  EXPECT_EQ(str(doc, {"profiles", "p", "model_provider"}), "openai");
  EXPECT_EQ(str(doc, {"profiles", "p", "openai_base_url"}), kGateway);
  EXPECT_EQ(str(doc, {"profiles", "other", "model"}), "untouched");
  EXPECT_NE(b.after("config.toml").find("model = \"gpt-5.4\" # mine\n"), std::string::npos) << b.after("config.toml");
}

TEST(CodexBranch, ReplacedValuesKeepTheirComments) {
  Branch b;
  b.m.write("config.toml", "# my settings\nmodel = \"old\"   # the model I like\nmodel_provider = \"openai\" # p\n\n[tui]\nx = 1\n");
  ASSERT_TRUE(b.run());
  const std::string text = b.after("config.toml");
  EXPECT_TRUE(text.starts_with("# my settings\nmodel = \"gpt-5.4\"   # the model I like\nmodel_provider = \"openai\" # p\n"))
      << text;
  EXPECT_NE(text.find("[tui]\nx = 1\n"), std::string::npos) << text;
}

// TOML 1.1 text (an inline table across lines with comments and a trailing comma, "\\x" and "\\e"
// escapes, times without seconds) is read and kept byte for byte around the connection's keys.
TEST(CodexBranch, Toml11TextIsReadAndKept) {
  const std::string pieces[] = {
      "model = \"old\" # mine\n",
      "[mcp_servers.docs]\ncommand = \"docs\"\nenv = {\n  A = \"1\", # note\n  B = \"\\x41\\e\",\n}\n",
      "[notice]\ntea = 16:30\nsince = 1979-05-27 07:32\n",
      "[profiles.work]\nmodel = \"o3\"\nopts = { a = 1, }\n",
  };
  for (bool preserve : {false, true}) {
    Branch b;
    b.m.write("config.toml", kToml11Config);
    if (preserve) b.m.write("auth.json", kChatgptAuth);
    ASSERT_TRUE(b.run(Json{{"preserveCodexLogin", preserve}}));
    const std::string text = b.after("config.toml");
    for (const auto& piece : pieces) {
      if (piece.starts_with("model = ")) continue;
      EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n---\n" << text;
    }
    EXPECT_NE(text.find("model = \"gpt-5.4\" # mine\n"), std::string::npos) << text;
    const auto doc = toml(text);
    EXPECT_EQ(str(doc, {"mcp_servers", "docs", "env", "B"}), "A\x1B");
    EXPECT_EQ(doc.get({"notice", "tea"})->kind(), ztoml::Kind::local_time);
  }
}

// Every config.toml edit is read back before the preview may use it: a text that says something other
// than the edits made (here a faulty edit that writes each new key at the end of the text, inside the last
// table) is refused, and the branch adds nothing.
TEST(CodexBranch, AnEditThatReadsBackOtherwiseIsRefused) {
#ifndef ZEPTU_FAULT_POINTS
  GTEST_SKIP() << "needs the test-only fault points";
#else
  Branch b;
  b.m.write("config.toml", "# mine\n[tui]\nnotifications = true\n");
  ScopedEnv fault{{{"ZEPTU_FAULT_FAIL", "toml_key_misplaced"}}};
  auto refused = b.run();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("invalid_config: The edited TOML document does not read back as edited"))
      << refused.error();
  EXPECT_TRUE(b.work.edits.empty() && b.work.warnings.empty());
  EXPECT_EQ(b.m.read("config.toml"), "# mine\n[tui]\nnotifications = true\n");
#endif
}

TEST(CodexBranch, RepeatedPreviewAfterApplyChangesNothing) {
  for (bool preserve : {false, true}) {
    Branch b;
    b.m.write("auth.json", kChatgptAuth);
    b.m.write("config.toml", "model = \"old\"\nmodel_provider = \"other\"\n");
    const Json payload = {{"preserveCodexLogin", preserve}, {"reasoningEffort", "high"}};
    ASSERT_TRUE(b.run(payload, {"gpt-5.4", "gpt-5.2"}));
    EXPECT_TRUE(b.has_warning(kProviderWarning));
    b.apply();
    ASSERT_TRUE(b.run(payload, {"gpt-5.4", "gpt-5.2"})) << preserve;
    EXPECT_TRUE(b.work.edits.empty()) << preserve;
    EXPECT_FALSE(b.has_warning(kProviderWarning)) << preserve;
  }
}

TEST(CodexBranch, SwitchingRoutesTakesTheOtherRouteOut) {
  Branch b;
  b.m.write("auth.json", kChatgptAuth);
  ASSERT_TRUE(b.run(Json{{"preserveCodexLogin", true}}));
  b.apply();
  ASSERT_TRUE(b.run());  // now the API-key route
  EXPECT_TRUE(b.has_warning(kProviderWarning));
  const auto doc = toml(b.after("config.toml"));
  EXPECT_FALSE(doc.get({"model_providers", "zeptu_connect"}));
  EXPECT_EQ(str(doc, {"model_provider"}), "openai");
  EXPECT_EQ(str(doc, {"openai_base_url"}), kGateway);
}

TEST(CodexBranch, UnreadableFilesAreRefused) {
  struct Case {
    const char* file;
    std::string bytes;
    const char* prefix;
  };
  const Case cases[] = {
      {"config.toml", "model = \"\xff\"\n", "invalid_config: stream did not contain valid UTF-8"},
      {"config.toml", "# \xc3\x28 in a comment\nmodel = \"m\"\n", "invalid_config: stream did not contain valid UTF-8"},
      {"config.toml", "model = \n", "invalid_config: "},
      // Read once by the document's own reader; what only the TOML reader refuses is refused with its
      // message on the file as it is, when the edited text is read back.
      {"config.toml", "[tui]\nsince = 1979-13-45\n",
       "invalid_config: Error while parsing date: expected month between 1 and 12 (inclusive), saw 13 at line 2, column 16"},
      {"config.toml", "model = \"old\"\n# \x01\n", "invalid_config: Error while parsing comment: control characters"},
      {"config.toml", "a+b = 1\n", "invalid_config: Unsupported TOML: a bare key holds only ASCII letters"},
      {"auth.json", "{broken", "invalid_config: "},
      {"auth.json", "[1]", "invalid_config: auth.json must be an object"},
      {"zeptu-models.json", std::string(5 * 1024 * 1024, ' '), "invalid_config: Config exceeds 4 MiB limit"},
  };
  for (const auto& c : cases) {
    Branch b;
    b.m.write(c.file, c.bytes);
    auto r = b.run();
    ASSERT_FALSE(r) << c.file;
    EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
    EXPECT_TRUE(b.work.edits.empty() && b.work.warnings.empty()) << c.file;
  }
}

TEST(CodexBranch, ProcessEnvironmentWarningsComeLast) {
  Branch b;
  ScopedEnv env({{"CODEX_API_KEY", ""}, {"OPENAI_BASE_URL", "https://x"}});
  b.m.write("config.toml", "forced_login_method = \"chatgpt\"\nmodel_provider = \"other\"\n");
  ASSERT_TRUE(b.run());
  EXPECT_EQ(b.work.warnings, (std::vector<std::string>{
                                 std::string(kProviderWarning), std::string(kForcedWarning),
                                 "Process environment OPENAI_BASE_URL may override the saved configuration",
                                 "Process environment CODEX_API_KEY may override the saved configuration"}));
}

// The listing of a client whose default model (priority 0, not first in the array) has `text`.
std::string listing_json(const Json& text) {
  Json own{{"slug", "own-default"}, {"priority", 0}, {"supported_reasoning_levels", {{{"effort", "low"}}}}};
  if (!text.is_null()) own["base_instructions"] = text;
  return Json{{"models", {{{"slug", "own-mini"}, {"priority", 4}, {"base_instructions", "mini text"}}, own}}}.dump();
}

std::vector<std::string> instructions_of(const Branch& b) {
  std::vector<std::string> out;
  const Json catalogue = Json::parse(b.after("zeptu-models.json"));
  for (const auto& entry : catalogue.at("models")) {
    out.push_back(entry.at("base_instructions").get<std::string>());
  }
  return out;
}

TEST(CodexInstructions, EveryEntryCarriesTheConnectedClientsOwnText) {
  Branch b;
  const std::string text = "You are a coding agent.\n\n- Quote \"paths\" with \\ and tabs\t— naïve ✓\n";
  config_fixture::write_listing_client(b.m.tools, listing_json(text));
  ASSERT_TRUE(b.run(Json::object(), {"gpt-5.4", "gateway-b", "gateway-c"}));
  EXPECT_EQ(instructions_of(b), std::vector<std::string>(3, text));
}

TEST(CodexInstructions, TheBuildInputWhenTheClientCannotGiveIt) {
  const std::string build_input(config::codex_base_instructions());
  struct Case {
    const char* name;
    std::string listing;
    std::string before;  // shell lines run before the listing is printed
  };
  const Case cases[] = {
      {"the client fails", listing_json("own text"), "echo partial; exit 1\n"},
      {"the client hangs past its deadline", listing_json("own text"), "/bin/sleep 30\n"},
      {"not JSON", "models: own-default\n", ""},
      {"no models array", R"({"models": {"own-default": {}}})", ""},
      {"the default model has no text", listing_json(nullptr), ""},
      {"the text is not a string", listing_json(Json::array({"own text"})), ""},
      {"a blank text", listing_json(" \n\t  "), ""},
      {"invalid UTF-8", R"({"models":[{"priority":0,"base_instructions":"own )" "\xff\xfe" R"( text"}]})", ""},
      {"over 64 KiB", listing_json(std::string(config::kMaxListedInstructionBytes + 1, 'x')), ""},
  };
  for (const auto& c : cases) {
    Branch b;
    config_fixture::write_listing_client(b.m.tools, c.listing, c.before);
    ASSERT_TRUE(b.run(Json::object(), {"gpt-5.4", "gateway-b"})) << c.name;
    EXPECT_EQ(instructions_of(b), std::vector<std::string>(2, build_input)) << c.name;
  }
}

TEST(CodexInstructions, TheDesktopConnectionAsksTheClientInsideTheApplication) {
  Branch b;
  config_fixture::write_listing_client(b.m.tools, listing_json("command-line text"));
  const fs::path app = testing_support::write_bundle(
      b.m.apps, "Codex.app", {{"CFBundleIdentifier", "com.openai.codex"}, {"CFBundleExecutable", "Codex"}});
  ASSERT_TRUE(b.run(Json::object(), {"gpt-5.4"}, "codex-desktop"));
  EXPECT_EQ(instructions_of(b), std::vector<std::string>{std::string(config::codex_base_instructions())})
      << "an application without its own client does not borrow the command-line one";

  config_fixture::write_listing_client(app / "Contents" / "Resources", listing_json("desktop text"));
  ASSERT_TRUE(b.run(Json::object(), {"gpt-5.4"}, "codex-desktop"));
  EXPECT_EQ(instructions_of(b), std::vector<std::string>{"desktop text"});
  ASSERT_TRUE(b.run(Json::object(), {"gpt-5.4"}, "codex-cli"));
  EXPECT_EQ(instructions_of(b), std::vector<std::string>{"command-line text"});
}

TEST(CodexInstructions, OneRunOfTheClientServesTheCapabilitiesAndTheCatalogue) {
  Branch b;
  const fs::path calls = b.m.root / "calls";
  const std::string count = "echo run >> '" + calls.string() + "'\n";
  config_fixture::write_listing_client(b.m.tools, listing_json("first text"), count);
  auto caps = reasoning::capabilities(Json::parse(R"({"entries":[{"id":"own-default"}]})"));
  ASSERT_TRUE(caps) << caps.error();
  EXPECT_EQ((*caps)["own-default"], (Json{{"levels", {"low"}}, {"default", "low"}}));
  ASSERT_TRUE(b.run(Json::object(), {"gpt-5.4"}));
  ASSERT_TRUE(b.run(Json::object(), {"gpt-5.4"}));
  EXPECT_EQ(instructions_of(b), std::vector<std::string>{"first text"});
  EXPECT_EQ(testing_support::read_file(calls), "run\n");

  config_fixture::write_listing_client(b.m.tools, listing_json("updated text"), count);  // the client is updated
  ASSERT_TRUE(b.run(Json::object(), {"gpt-5.4"}));
  EXPECT_EQ(instructions_of(b), std::vector<std::string>{"updated text"});
  EXPECT_EQ(testing_support::read_file(calls), "run\nrun\n");
}

TEST(CodexInstructions, A128ModelCatalogueWithARealisticTextFits) {
  Branch b;
  const std::string text = config_fixture::instruction_text(26 * 1000);
  config_fixture::write_listing_client(b.m.tools, listing_json(text));
  ASSERT_TRUE(b.run(Json::object(), config_fixture::many_models()));
  const std::string catalogue = b.after("zeptu-models.json");
  EXPECT_LE(catalogue.size(), 4u * 1024 * 1024);
  EXPECT_EQ(instructions_of(b), std::vector<std::string>(128, text));
  b.apply();
  EXPECT_EQ(b.m.read("zeptu-models.json"), catalogue);
}

TEST(CodexInstructions, A128ModelCatalogueOfTheLargestTextIsRefused) {
  Branch b;
  // 128 entries of a 64 KiB text are about 8 MiB, twice the bound.
  config_fixture::write_listing_client(b.m.tools, listing_json(config_fixture::instruction_text(config::kMaxListedInstructionBytes)));
  auto refused = b.run(Json::object(), config_fixture::many_models());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid_model: Model catalog exceeds the configuration size limit");
  EXPECT_TRUE(b.work.edits.empty() && b.work.warnings.empty());
  // The same list fits with the build input, for a client that gives no text.
  config_fixture::write_listing_client(b.m.tools, listing_json(nullptr));
  EXPECT_TRUE(b.run(Json::object(), config_fixture::many_models()));
}

// One operation through the wired dispatcher, as the command surface sends it.
Json local_op(const std::string& operation, const Json& payload, const fs::path& data_dir) {
  auto answer = local::dispatch(operation, payload, data_dir);
  EXPECT_TRUE(answer) << operation << ": " << answer.error();
  return answer ? *answer : Json();
}

// detect, connection_preview, connection_apply, detect (connected), agent_disconnect, detect: the files
// come back byte for byte and the created catalogue goes again.
TEST(CodexRoad, ConnectAndDisconnectOnBothRoutes) {
  local::wire_services();
  for (const std::string& config : {std::string("# mine\nmodel = \"old\" # keep\n\n[tui]\nnotifications = true\n"),
                                    std::string(kToml11Config)})
  for (bool preserve : {false, true}) {
    SCOPED_TRACE(config);
    Machine m;
    ScopedEnv env{config_fixture::no_client_variables()};
    testing_support::ScopedPaths scoped(m.paths);
    const fs::path data_dir = m.root / "data";
    m.write("config.toml", config);
    m.write("auth.json", kChatgptAuth);
    const Json who = m.payload("codex-cli");

    Json before = local_op("detect", who, data_dir);
    EXPECT_EQ(before.at("connected"), false);
    EXPECT_EQ(before.at("codexLoginAvailable"), true);

    Json request = who;
    request.update(Json{{"model", "gpt-5.4"}, {"apiKey", kKey}, {"models", {"gpt-5.2", "gpt-5.4"}},
                        {"preserveCodexLogin", preserve}});
    Json preview = local_op("connection_preview", request, data_dir);
    ASSERT_TRUE(preview.contains("planId")) << preview.dump();
    EXPECT_EQ(preview.at("changes").size(), preserve ? 2u : 3u);
    EXPECT_EQ(preview.dump().find(kKey), std::string::npos) << preview.dump();
    Json applied = local_op("connection_apply", Json{{"planId", preview.at("planId")}}, data_dir);
    ASSERT_FALSE(applied.is_null());

    Json after = local_op("detect", who, data_dir);
    EXPECT_EQ(after.at("connected"), true) << preserve << " " << m.read("config.toml");
    EXPECT_EQ(after.at("preserveCodexLogin"), preserve);
    EXPECT_EQ(after.at("configuredModel"), "gpt-5.4");
    EXPECT_EQ(after.at("configuredEffort"), "xhigh");
    ASSERT_TRUE(after.at("restoreBackupId").is_string());
    EXPECT_EQ(Json::parse(m.read("zeptu-models.json")).at("models").size(), 2u);

    Json request_off = who;
    request_off["backupId"] = after.at("restoreBackupId");
    local_op("agent_disconnect", request_off, data_dir);
    EXPECT_EQ(m.read("config.toml"), config);
    EXPECT_EQ(m.read("auth.json"), kChatgptAuth);
    EXPECT_FALSE(fs::exists(m.home / "zeptu-models.json"));
    EXPECT_EQ(local_op("detect", who, data_dir).at("connected"), false);
  }
}

TEST(CodexRoute, EffectiveValueOfAKey) {
  struct Case {
    const char* config;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"model = \"root\"\n", "root"},
      {"model = 3\n", std::nullopt},
      {"model = \"root\"\nprofile = \"p\"\n[profiles.p]\nmodel = \"prof\"\n", "prof"},
      {"model = \"root\"\nprofile = \"p\"\n[profiles.p]\nmodel = 1\n", std::nullopt},  // no fall back
      {"model = \"root\"\nprofile = \"p\"\n[profiles.p]\nother = 1\n", "root"},
      {"model = \"root\"\nprofile = \" p\"\n[profiles.p]\nmodel = \"prof\"\n", "root"},  // taken as written
      {"model = \"root\"\nprofile = \"q\"\n[profiles.p]\nmodel = \"prof\"\n", "root"},
      {"model = \"root\"\nprofile = 1\n[profiles.p]\nmodel = \"prof\"\n", "root"},
      {"model = \"root\"\nprofile = \"p\"\nprofiles = { p = { model = \"inline\" } }\n", "inline"},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_route::effective(toml(c.config), "model"), c.expected) << c.config;
}

TEST(CodexRoute, ManagedProviderIsExactlyTheFiveKeys) {
  const std::string base = "name = \"Zeptu Connect\"\nbase_url = \"" + kGateway +
                           "\"\nwire_api = \"responses\"\nrequires_openai_auth = true\n";
  struct Case {
    std::string body;
    bool managed;
  };
  const Case cases[] = {
      {base + "experimental_bearer_token = \"t\"\n", true},
      {base + "experimental_bearer_token = \"  \"\n", false},
      {base + "experimental_bearer_token = 1\n", false},
      {base + "experimental_bearer_token = \"t\"\nextra = 1\n", false},
      {"name = \"Zeptu Connect \"\nbase_url = \"" + kGateway +
           "\"\nwire_api = \"responses\"\nrequires_openai_auth = true\nexperimental_bearer_token = \"t\"\n",
       false},
      {"name = \"Zeptu Connect\"\nbase_url = \"" + kGateway +
           "/\"\nwire_api = \"responses\"\nrequires_openai_auth = true\nexperimental_bearer_token = \"t\"\n",
       false},
      {"name = \"Zeptu Connect\"\nbase_url = \"" + kGateway +
           "\"\nwire_api = \"responses\"\nrequires_openai_auth = \"true\"\nexperimental_bearer_token = \"t\"\n",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codex_route::managed_provider(toml("[model_providers.zeptu_connect]\n" + c.body)), c.managed) << c.body;
  }
  EXPECT_FALSE(codex_route::managed_provider(toml("model_providers = 1\n")));
  EXPECT_FALSE(codex_route::managed_provider(toml("")));
}

TEST(CodexRoute, PutValueKeepsDecorationAndReplacesTables) {
  auto doc = toml("a = \"x\"  # note\n[b]\nc = 1\n");
  ASSERT_TRUE(codex_route::put_value(doc, {}, "a", ztoml::Value("y")));
  ASSERT_TRUE(codex_route::put_value(doc, {}, "n", ztoml::Value(true)));
  ASSERT_TRUE(codex_route::put_value(doc, {}, "b", ztoml::Value("flat")));
  const std::string text = doc.to_string();
  EXPECT_NE(text.find("a = \"y\"  # note\n"), std::string::npos) << text;
  auto reread = toml(text);
  EXPECT_EQ(str(reread, {"b"}), "flat");
  EXPECT_EQ(reread.get({"n"})->as_bool(), true);
}

}  // namespace
