// The application with the fixture front-end (tests/fixtures/dist) in place of the web interface.
#include <string_view>

#include "config/assets.hpp"
#include "lib/run.hpp"

namespace app_config {
AssetTable fixture_assets();
}

int main(int argc, char** argv) {
  app::RunOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
  }
  return app::run(app_config::fixture_assets(), options);
}
