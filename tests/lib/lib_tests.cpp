/*
 * Checks the application's page zoom, its website addresses, the commands it handles and the shell
 * types that carry a command's answer. The command tests build a real shell::App but replace the
 * URL opener and the folder chooser through app::CommandEnv, so no browser or dialog is started.
 * Typically a test hands handle_command an invocation whose responder writes into an Answer, waits
 * for that answer and compares its JSON text. The chooser test also has to run the GLib main loop
 * itself before an answer can arrive.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "config/app_context.hpp"
#include "lib/commands.hpp"
#include "lib/page_fit.hpp"
#include "lib/answer.hpp"
#include "zeptu/build_settings.hpp"

namespace app_config {
AssetTable fixture_assets();
}

namespace {

using namespace std::chrono_literals;

// The expected zoom is the smaller of width / scale / 980 and height / scale / 701, held between
// 0.75 and 1. For 800 x 572 the ratios are about 0.8163 and 0.8160, so the height decides.
TEST(PageZoom, FitsTheDesignSizeBetweenThreeQuartersAndOne) {
  struct Case {
    std::uint32_t width, height;
    double scale;
    double zoom;
  };
  const Case cases[] = {
      {980, 701, 1, 1.0},           // the design size
      {882, 701, 1, 0.9},           // narrower
      {980, 631, 1, 631.0 / 701.0},  // shorter: about 0.9001
      {490, 701, 1, 0.75},          // 0.5 clamped up
      {1960, 1402, 1, 1.0},         // 2.0 clamped down
      {1960, 1402, 2, 1.0},         // physical pixels at scale 2 are the design size
      {1764, 1402, 2, 0.9},         // 882 logical at scale 2
      {0, 701, 1, 0.75},            // no width
      {980, 0, 1, 0.75},            // no height
      {800, 572, 1, 572.0 / 701.0},  // fitted to an 800 x 600 screen
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(app::page_zoom(c.width, c.height, c.scale), c.zoom) << c.width << "x" << c.height << "@" << c.scale;
  }
}

TEST(Websites, EightExactDestinations) {
  const std::string site = zeptu::build::site_origin;
  struct Case {
    const char* key;
    std::string address;
  };
  const Case cases[] = {{"home", site},
                        {"login", site + "/login"},
                        {"register", site + "/register"},
                        {"forgot-password", site + "/forgot-password"},
                        {"privacy-en", site + "/en/privacy-policy"},
                        {"privacy-zh", site + "/zh/privacy-policy"},
                        {"recharge", site + "/console/billing/recharge"},
                        {"alliance", site + "/console/x-alliance"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(app::website_address(c.key)) << c.key;
    EXPECT_EQ(*app::website_address(c.key), c.address);
  }
  // The addresses are formed by appending a path that starts with a slash, so an origin ending in
  // one would double it.
  EXPECT_FALSE(site.ends_with("/"));
  for (const char* bad : {"Login", " login", "login/", "LOGIN", "", "privacy", "home "}) {
    EXPECT_FALSE(app::website_address(bad)) << bad;
  }
}

using lib_testing::Answer;

// Drives app::handle_command with a fake environment. opened_ collects the addresses passed to the
// opener, and launcher_error_ chooses its result: empty means success, other text is returned as
// the failure.
class Commands : public ::testing::Test {
 protected:
  Commands() : app_(app_config::build_application_context(app_config::fixture_assets()), shell::ShellOptions{}) {
    env_.open_url = [this](std::string_view url) -> common::Result<void> {
      std::lock_guard lock(opened_mutex_);
      // Recorded before the result is chosen, so an address whose launch fails is in the list too.
      opened_.emplace_back(url);
      if (launcher_error_.empty()) return {};
      return common::fail(launcher_error_);
    };
    env_.pick_folder = [](shell::App&, std::function<void(std::optional<std::string>)> done) { done(std::nullopt); };
  }

  // Invokes a command and waits for its answer; false when the handler did not take the name.
  bool invoke(const std::string& name, common::Json args, Answer& answer) {
    // Returns once the handler has returned; the caller then waits on the Answer. The responder
    // holds a pointer to that Answer, so it must stay alive until the command has answered.
    shell::Invocation call;
    call.command = name;
    call.args = std::move(args);
    call.window_label = "main";
    call.responder = answer.responder();
    const bool taken = app::handle_command(app_, call, env_);
    if (!taken) call.responder = shell::Responder();  // nothing to answer
    return taken;
  }

  std::vector<std::string> opened() {
    std::lock_guard lock(opened_mutex_);
    return opened_;
  }

  shell::App app_;
  app::CommandEnv env_;
  std::mutex opened_mutex_;
  std::vector<std::string> opened_;
  std::string launcher_error_;
};

TEST_F(Commands, OpenWebsiteOpensTheSiteAddressByDefault) {
  // A missing destination and a null one mean the same: the site's own address. Success without a
  // value is the JSON text null.
  for (const common::Json& args : {common::Json::object(), common::Json{{"destination", nullptr}}}) {
    Answer answer;
    ASSERT_TRUE(invoke("open_website", args, answer));
    ASSERT_TRUE(answer.wait());
    EXPECT_TRUE(answer.resolved);
    EXPECT_EQ(answer.json, "null");
  }
  EXPECT_EQ(opened(), (std::vector<std::string>{zeptu::build::site_origin, zeptu::build::site_origin}));
}

TEST_F(Commands, OpenWebsiteRefusesWhatIsNotAnExactDestination) {
  struct Case {
    common::Json args;
    std::string rejection;
  };
  // Destinations are neither trimmed nor folded to lower case. The rejections are compared as JSON
  // text, so the outer quotes belong to them.
  const Case cases[] = {
      {{{"destination", "Login"}}, "\"unsupported_website_destination\""},
      {{{"destination", " login"}}, "\"unsupported_website_destination\""},
      {{{"destination", "login/"}}, "\"unsupported_website_destination\""},
      {{{"destination", 7}},
       "\"invalid argument `destination` of command `open_website`: expected a string, got number\""},
  };
  for (const Case& c : cases) {
    Answer answer;
    ASSERT_TRUE(invoke("open_website", c.args, answer));
    ASSERT_TRUE(answer.wait());
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.json, c.rejection) << c.args.dump();
  }
  EXPECT_TRUE(opened().empty());
}

TEST_F(Commands, OpenWebsitePassesTheLauncherErrorOn) {
  launcher_error_ = "xdg-open failed with exit status 4: no method available for opening 'https://x'";
  Answer answer;
  ASSERT_TRUE(invoke("open_website", {{"destination", "recharge"}}, answer));
  ASSERT_TRUE(answer.wait());
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.json, common::Json(launcher_error_).dump());
  EXPECT_EQ(opened(), std::vector<std::string>{std::string(zeptu::build::site_origin) + "/console/billing/recharge"});
}

TEST_F(Commands, OnlyTheExactNamesAreHandled) {
  for (const char* name : {"Gateway_request", "gateway_request ", "open_website ", "Local_command", "local_command ",
                           "app_update_Check", "app_update_downloads", "app_update", "app_update_manual\n", ""}) {
    Answer answer;
    // false means that the handler did not take the name, which differs from a rejection. Near
    // misses such as a trailing blank or a capital must not be matched loosely.
    EXPECT_FALSE(invoke(name, common::Json::object(), answer)) << name;
  }
}

TEST_F(Commands, GatewayRequestDecodesBeforeAnyRequest) {
  struct Case {
    common::Json args;
    std::string rejection;
  };
  // A null payload is not reported as missing; the text names the wrongly typed argument beside
  // it. The rejections arise while decoding, so the test needs no gateway.
  const Case cases[] = {
      {{{"payload", common::Json::object()}},
       "\"invalid argument `operation` of command `gateway_request`: the required key is missing\""},
      {{{"operation", "profile"}},
       "\"invalid argument `payload` of command `gateway_request`: the required key is missing\""},
      {{{"operation", 1}, {"payload", nullptr}},
       "\"invalid argument `operation` of command `gateway_request`: expected a string, got number\""},
      {{{"operation", "models"}, {"payload", nullptr}, {"modelKey", false}},
       "\"invalid argument `modelKey` of command `gateway_request`: expected a string, got boolean\""},
  };
  for (const Case& c : cases) {
    Answer answer;
    ASSERT_TRUE(invoke("gateway_request", c.args, answer));
    ASSERT_TRUE(answer.wait());
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.json, c.rejection) << c.args.dump();
  }
}

TEST_F(Commands, SelectDirectoryResolvesNullWhenCancelled) {
  env_.pick_folder = [](shell::App&, std::function<void(std::optional<std::string>)> done) { done(std::nullopt); };
  shell::Invocation call;
  Answer answer;
  call.command = "select_directory";
  call.responder = answer.responder();
  ASSERT_TRUE(app::handle_command(app_, call, env_));
  // The chooser is queued for the main loop; iterate the default context until it has run.
  for (int i = 0; i < 1000 && !answer.done; ++i) {
    // FALSE keeps the call from blocking when no event is pending, so the loop ends after 1000
    // rounds of 2 ms, about 2 s, even if no answer comes.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(answer.wait());
  EXPECT_TRUE(answer.resolved);
  EXPECT_EQ(answer.json, "null");
}

// Leaving the inner block destroys a responder that was never used, and that alone sends the
// rejection, so a handler that drops its call does not leave the caller waiting.
TEST(Responder, DroppedInvocationIsRejectedOnce) {
  int answers = 0;
  std::string last;
  {
    shell::Responder r([&](bool ok, const std::string& json) {
      ++answers;
      EXPECT_FALSE(ok);
      last = json;
    });
  }
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(last, "\"the command ended without an answer\"");
  // Only the first answer of a responder counts: resolve raises the count from 1 to 2 and the
  // later reject adds nothing.
  shell::Responder r([&](bool, const std::string&) { ++answers; });
  r.resolve(common::Json{{"a", 1}});
  r.reject("late");
  EXPECT_EQ(answers, 2);
}

TEST(Invocation, ChannelArgumentIsDecoded) {
  shell::Invocation call;
  call.command = "app_update_download";
  // A channel is an object whose __zeptuChannel key holds a number. The text x and the plain
  // string of version are therefore refused, and an absent key is reported as a missing argument.
  call.args = {{"version", "0.1.47"}, {"progress", {{"__zeptuChannel", 3}}}, {"bad", {{"__zeptuChannel", "x"}}}};
  auto channel = call.channel("progress");
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->id(), 3u);
  EXPECT_FALSE(channel->send(common::Json{{"received", 1}}));  // no page behind it
  EXPECT_FALSE(call.channel("bad"));
  EXPECT_FALSE(call.channel("version"));
  EXPECT_EQ(call.channel("missing").error(),
            "invalid argument `missing` of command `app_update_download`: the required key is missing");
}

}  // namespace
