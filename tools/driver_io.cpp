#include "driver_io.hpp"

#include <cstdio>
#include <iostream>
#include <string>

#include "common/unicode.hpp"

namespace driver {

std::string answer_line(const common::Result<common::Json>& result) {
  // {"ok":<answer>} is written around the answer's text, without a copy of the answer.
  auto text = result ? common::to_compact(*result) : common::to_compact(common::Json{{"error", result.error()}});
  if (text && !result) return std::move(*text);
  if (text) {
    std::string line;
    line.reserve(text->size() + 7);
    line.append("{\"ok\":").append(*text).append("}");
    return line;
  }
  // An answer that cannot be written as JSON text (invalid UTF-8 inside) is reported, not altered.
  return common::to_compact_lossy(common::Json{{"error", "internal_error: " + text.error()}});
}

int serve_lines(const Handler& handler) {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (common::is_blank(line)) continue;
    common::Result<common::Json> result = common::fail("invalid_input: request is not JSON");
    if (auto request = common::parse_json(line); !request) {
      result = common::fail("invalid_input: " + request.error());
    } else {
      try {
        result = handler(*request);
      } catch (const std::exception& e) {
        result = common::fail(std::string("internal_error: ") + e.what());
      }
    }
    std::cout << answer_line(result) << '\n' << std::flush;
  }
  return 0;
}

common::Result<std::map<std::string, std::string>> parse_options(const Args& args,
                                                                 const std::vector<std::string>& known) {
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& name = args[i];
    bool ok = false;
    for (const auto& k : known) ok = ok || name == "--" + k;
    if (!ok) return common::fail("unknown argument " + name);
    if (i + 1 >= args.size()) return common::fail("missing value after " + name);
    out[name.substr(2)] = args[i + 1];
  }
  return out;
}

int usage_error(const std::string& text) {
  std::cerr << "zeptu-driver: " << text << '\n';
  return 2;
}

}  // namespace driver
