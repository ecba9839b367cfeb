#pragma once
// Internal to the toml module and its tests: the TOML reader of libtomlplusplus, compiled from its
// header with its TOML 1.1 features switched on, as the clients that read these files accept them
// (newlines, comments and a trailing comma in inline tables, the escapes "\xHH" and "\e", times without
// seconds). The Debian shared library reads TOML 1.0 only and is not linked: every user of the reader in
// a program includes this header, so that all of them read the same language. What the switch accepts
// beyond TOML 1.1 (a "+" or a non-ASCII letter in a bare key, hexadecimal floats) the document's own
// reader refuses.
#ifdef TOML_HEADER_ONLY
#undef TOML_HEADER_ONLY
#endif
#ifdef TOML_SHARED_LIB
#undef TOML_SHARED_LIB
#endif
#ifdef TOML_ENABLE_UNRELEASED_FEATURES
#undef TOML_ENABLE_UNRELEASED_FEATURES
#endif
#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_UNRELEASED_FEATURES 1
#include <toml++/toml.h>
