#pragma once
// Test builds only: a line of JSON per shell event (window shown, zoom set, command received...) appended
// to the file named by ZEPTU_TEST_PROBE, so that GUI tests can follow what the shell did. Release builds
// compile it to nothing.
#include <string_view>

#include "common/json.hpp"

namespace shell {

#ifdef ZEPTU_TEST_HOOKS
void probe_note(std::string_view event, const common::Json& data);
#else
inline void probe_note(std::string_view, const common::Json&) {}
#endif

}  // namespace shell
