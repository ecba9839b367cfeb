// The entry point: the application takes no arguments of its own.
#include <string_view>

#include "config/assets.hpp"
#include "lib/run.hpp"

int main(int argc, char** argv) {
  app::RunOptions options;
#ifdef ZEPTU_TEST_HOOKS
  // Test builds accept the flag with which a WebDriver starts the browser it drives.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
  }
#else
  (void)argc;
  (void)argv;
#endif
  return app::run(app_config::packaged_assets(), options);
}
