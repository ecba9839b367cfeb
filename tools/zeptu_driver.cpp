// zeptu-driver: the test harness. "zeptu-driver <verb> <options>" reads JSON requests line by line on
// standard input and answers each with one line on standard output.
#include <iostream>
#include <string_view>

#include "verbs.hpp"

namespace {

struct Verb {
  std::string_view name;
  int (*run)(const driver::Args& args);
};

constexpr Verb kVerbs[] = {
    {"local", driver::run_local},
    {"gateway", driver::run_gateway},
    {"session-restore", driver::run_session_restore},
};

int usage() {
  std::cerr << "usage: zeptu-driver <verb> [options]\nverbs:";
  for (const auto& v : kVerbs) std::cerr << ' ' << v.name;
  std::cerr << '\n';
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view name = argv[1];
  for (const auto& verb : kVerbs) {
    if (verb.name == name) return verb.run(driver::Args(argv + 2, argv + argc));
  }
  return usage();
}
