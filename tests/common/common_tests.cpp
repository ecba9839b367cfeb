/*
 * Exercises the common helpers from the outside: JSON text, file opening, hashing, ids, time,
 * Unicode, paths and child processes. The JSON tests hold the project's writer against the dump of
 * nlohmann's library, over fixed, positional and random inputs. The file and process tests use the
 * real system: they make files, sockets and shells, then compare what the kernel or the shell
 * reports. Each test builds its own input, so none relies on another having run. Time limits are
 * measured with the steady clock, so a change of the wall clock can't upset them.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "common/fd.hpp"
#include "common/json.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/sha256.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "common/uuid.hpp"

using namespace common;
using namespace std::chrono_literals;

TEST(Json, PrettyIsSortedTwoSpaceWithoutFinalNewlineAndKeepsNonAscii) {
  // The keys arrive as b, a and z, y, so a writer that kept the source order would fail.
  Json v = Json::parse(R"({"b":1,"a":{"z":"中文","y":[1,2]}})");
  auto text = to_pretty(v);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"a\": {\n    \"y\": [\n      1,\n      2\n    ],\n    \"z\": \"中文\"\n  },\n  \"b\": 1\n}");
}

TEST(Json, InvalidUtf8IsAnErrorNotASubstitution) {
  // The byte FF occurs nowhere in valid UTF-8. The strict writer returns no text for it, while the
  // lossy one puts U+FFFD in its place, which is EF BF BD in UTF-8.
  Json v = std::string("\xff");
  EXPECT_FALSE(to_pretty(v));
  EXPECT_EQ(to_compact_lossy(v), "\"\xEF\xBF\xBD\"");
}

// The JSON writer is our own: its texts must be the library's, byte for byte, in every mode.
template <class J>
void expect_library_texts(const J& v, const std::string& name) {
  // Under the strict handler the library reports bad UTF-8 by throwing. Turning the exception into
  // a failed result lets one comparison cover both outcomes, the text and the error.
  const auto library = [&](int indent, nlohmann::json::error_handler_t handler) -> Result<std::string> {
    try {
      return v.dump(indent, ' ', false, handler);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  };
  // An indent of -1 asks the library for the one-line form, 2 for the pretty form.
  EXPECT_EQ(to_compact(v), library(-1, nlohmann::json::error_handler_t::strict)) << name;
  EXPECT_EQ(to_pretty(v), library(2, nlohmann::json::error_handler_t::strict)) << name;
  // The replace handler doesn't throw on bad bytes, so taking the value directly is fine even for
  // the invalid strings.
  const std::string lossy = library(-1, nlohmann::json::error_handler_t::replace).value();
  // Sorted and ordered documents have lossy writers of different names, so the choice is made at
  // compile time from the document type.
  if constexpr (std::is_same_v<J, Json>) EXPECT_EQ(to_compact_lossy(v), lossy) << name;
  else EXPECT_EQ(to_compact_lossy_ordered(v), lossy) << name;
}

TEST(Json, WriterGivesTheLibraryTexts) {
  std::string all_ascii;
  // The bytes are appended one by one because the first is NUL, which would end a C string at
  // once.
  for (int c = 0; c < 0x80; ++c) all_ascii += static_cast<char>(c);
  // The scalars include both ends of the integer range and negative zero, whose sign must survive.
  // Of the invalid strings, one has a sequence cut short by a space and another has it cut short
  // by the end of the text, two places where a decoder stops for different reasons.
  const std::pair<const char*, Json> cases[] = {
      {"every ASCII byte", Json(all_ascii)},
      {"non-ASCII kept", Json("中文 é \U0001F600 \u2028")},
      {"scalars", Json::array({nullptr, true, false, 0, -1, INT64_MIN, UINT64_MAX, 1.5, 1e300, -0.0, 0.1})},
      {"not finite", Json::array({std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})},
      {"empty containers", Json::parse(R"({"a":{},"b":[],"c":[{},[],[[]]],"d":{"e":{}}})")},
      {"escaped keys", Json{{"k\"\n\\", 1}, {std::string("\x01", 1), Json::object()}, {"", "v"}}},
      {"top-level empty string", Json("")},
      {"empty object", Json::object()},
      {"invalid string", Json(std::string("ok \xFF then \xE2\x82 end \xC0\xAF"))},
      {"invalid at the end", Json(std::string("abc\xE2\x82"))},
      {"invalid key", Json{{std::string("k\xFE"), 1}}},
      {"invalid deep inside", Json{{"a", Json::array({1, std::string("x\xF5y")})}}},
  };
  for (const auto& [name, value] : cases) expect_library_texts(value, name);

  // An escape at every position around the eight-byte steps, and long runs between escapes.
  for (const char special : {'"', '\\', '\n', '\x1f', '\x7f', '\x00'}) {
    // Counted from the start of the text, the offsets 0 to 39 put the escape five times at each of
    // the eight places in a step; 13, for example, is the sixth byte of the second step. The 200
    // plain bytes that follow must be copied whole before the last escape.
    for (std::size_t at = 0; at < 40; ++at) {
      std::string text(40, 'x');
      text[at] = special;
      text += std::string(200, 'y') + special;
      expect_library_texts(Json(text), "escape at " + std::to_string(at));
    }
  }

  // The keys go in as z, a, m and the lossy text must show them in that order. The bad byte under
  // m makes the strict forms give an error instead of text.
  OrderedJson ordered;
  ordered["z"] = "last first";
  ordered["a"] = OrderedJson::array({1, "two\t", OrderedJson::object()});
  ordered["m"] = std::string("bad \xFF");
  expect_library_texts(ordered, "ordered");
}

// Random strings of escapes, multi-byte characters and broken sequences, as values and keys.
TEST(Json, WriterGivesTheLibraryTextsForRandomStrings) {
  // The pieces are one to seven bytes long, so escapes and multi-byte characters land at shifting
  // offsets. ED A0 80 would encode a surrogate and F4 90 80 80 a value above U+10FFFF, both of
  // which UTF-8 forbids.
  const std::string_view pieces[] = {"a", "bcdefgh", "\"", "\\", "\n", "\x01", "\x1b", "\x7f", "é", "中", "\U0001F600",
                                     "\xFF", "\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\xAF", " "};
  // The fixed seed gives the same strings on each run with the same standard library, so a failure
  // can be repeated.
  std::mt19937 random(11);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1), length(0, 30);
  for (int n = 0; n < 3000; ++n) {
    std::string text, key;
    for (std::size_t k = length(random); k > 0; --k) text += pieces[pick(random)];
    // Dividing by four gives zero to seven pieces, so empty keys come up too.
    for (std::size_t k = length(random) / 4; k > 0; --k) key += pieces[pick(random)];
    expect_library_texts(Json{{key, Json::array({text, Json{{"x", text}}})}}, text);
  }
}

// Numbers read and written back with their own text; a number the parser would refuse stays refused,
// also one beyond the range of a double, which is read through a second pass.
TEST(Json, ExactNumbersKeepTheirTextAndRefuseBadNumbers) {
  // Plain doubles would lose these texts: 1.50 would drop its last zero, 1e400 is above the
  // largest double (about 1.8e308) and -1E-400 would round to zero. The quoted 1e999 must stay a
  // string and not be taken for a number.
  const std::pair<const char*, const char*> kept[] = {
      {"[1.50,1e400,-0,123456789012345678901234567890]", "[\n  1.50,\n  1e400,\n  -0,\n  123456789012345678901234567890\n]"},
      {R"({"a":-1E-400,"b":"1e999"})", "{\n  \"a\": -1E-400,\n  \"b\": \"1e999\"\n}"},
  };
  for (const auto& [text, pretty] : kept) {
    SCOPED_TRACE(text);
    ExactNumbers numbers;
    auto value = numbers.parse(text);
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(numbers.to_pretty(*value), std::string(pretty));
  }
  // Several texts open with a well-formed number out of range, as in [1e999,01e999], so the
  // leading zero has to be noticed after the huge number has been met.
  for (const char* bad : {"[1e999e5]", "[01e999]", "[1e999,01e999]", "[1e999,1e999.5]", "[-1e999-]", "[1e999,-]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ExactNumbers().parse(bad));
    EXPECT_FALSE(parse_json(bad));
  }
}

TEST(Json, DeepNestingIsRefusedWithoutCrashing) {
  // A reader that recursed without a limit would need 100000 nested calls here and could run out
  // of stack. Both the parser and the plain check must give a refusal instead.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  EXPECT_FALSE(parse_json(deep));
  EXPECT_FALSE(json_accept(deep));
  EXPECT_TRUE(parse_json("[[[]]]"));
  // The outer object is level 1, the array under b level 2 and the object inside it level 3. The
  // four brackets under a are string content and don't count.
  EXPECT_EQ(json_nesting_depth(R"({"a":"[[[[","b":[{}]})"), 3u);
}

TEST(Json, TrailingBytesAreRefused) {
  EXPECT_FALSE(parse_json("{} x"));
  EXPECT_TRUE(parse_json(" {} \n"));
}

// Every kind of file the engine can meet where it expects a regular one: only a regular file (or a link to
// one, when links are followed) opens, and nothing waits for a FIFO's writer.
TEST(OpenRegularFile, AnswersAtOnceForEveryKindOfFile) {
  namespace fs = std::filesystem;
  // The process id keeps runs at the same time apart, and the removal clears what an earlier run
  // with the same id may have left.
  fs::path dir = fs::temp_directory_path() / ("zeptu-open-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The stream is a temporary, closed at the end of the statement, so the seven bytes are in the
  // file before it is opened below.
  std::ofstream(dir / "file") << "content";
  fs::create_symlink(dir / "file", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socket_path = (dir / "socket").string();
  // The address holds the path in a fixed array, so a long temporary folder might not fit. The
  // length is checked before the copy, which takes one byte more for the closing NUL.
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  // Binding creates the socket's file. Nothing listens on it, as only the kind of file matters
  // here.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

  struct Case {
    fs::path path;
    FollowLinks follow;
    std::optional<OpenFault::Kind> fault;  // nullopt: opens
  };
  // The link stands under both settings: followed, it opens as its target; not followed, it is
  // refused as a link. For a path below a regular file the system reports ENOTDIR and not ENOENT,
  // yet it must count as missing as well.
  const Case cases[] = {
      {dir / "file", FollowLinks::no, std::nullopt},
      {dir / "link", FollowLinks::yes, std::nullopt},
      {dir / "link", FollowLinks::no, OpenFault::symlink},
      {dir / "fifo", FollowLinks::no, OpenFault::not_regular},
      {dir / "socket", FollowLinks::no, OpenFault::not_regular},
      {"/dev/null", FollowLinks::yes, OpenFault::not_regular},
      {dir, FollowLinks::no, OpenFault::not_regular},
      {dir / "absent", FollowLinks::no, OpenFault::missing},
      {dir / "file" / "below", FollowLinks::no, OpenFault::missing},  // a folder replaced by a file
      {dir / "file" / "below", FollowLinks::yes, OpenFault::missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto opened = open_regular_file(c.path, c.follow);
    if (!c.fault) {
      ASSERT_TRUE(opened);
      EXPECT_TRUE(S_ISREG(opened->status.st_mode));
      EXPECT_EQ(opened->status.st_size, 7);
      char buffer[16];
      // Reading through the returned descriptor shows that it is readable and still at the start
      // of the file. The buffer is larger than the seven bytes, so surplus bytes would show in the
      // count.
      EXPECT_EQ(::read(opened->fd.get(), buffer, sizeof buffer), 7);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().kind, *c.fault);
    }
  }
  ::close(sock);
  // Closing a bound socket doesn't delete its file, so that goes with the folder.
  fs::remove_all(dir);
}

TEST(Sha256, KnownVectorsAndIncrementalAgree) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  h.update("ab");
  h.update("c");
  // The copy is taken after abc. Adding d to it must leave the first hash untouched, so one ends
  // as the digest of abc and the other as that of abcd.
  Sha256 twin = h.copy();
  twin.update("d");
  EXPECT_EQ(h.final_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(twin.final_hex(), sha256_hex("abcd"));
}

TEST(Uuid, FreshIdsAreVersion4AndParseBack) {
  auto id = uuid_v4();
  // The length is asserted first because the checks below index into the text. Character 14 is the
  // version digit; character 19 holds the variant, whose top bits 10 leave 8, 9, a or b.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(parse_uuid(id), id);
  EXPECT_NE(uuid_v4(), id);
}

TEST(Uuid, StandardFormsAreAcceptedAndOthersRefused) {
  const std::string canon = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // Upper case, no hyphens, braces and the urn prefix are all brought to the same lower-case text.
  // Braces are accepted around the hyphenated form but not around the bare digits, and a trailing
  // space isn't trimmed away.
  struct Case { const char* text; bool ok; } cases[] = {
      {"67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"67E55044-10B1-426F-9247-BB680E5FE0C8", true},
      {"67e5504410b1426f9247bb680e5fe0c8", true},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", true},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", false},
      {"67e55044x10b1-426f-9247-bb680e5fe0c8", false},
      {"{67e5504410b1426f9247bb680e5fe0c8}", false},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8 ", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_uuid(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    if (c.ok && parsed) {
      EXPECT_EQ(*parsed, canon) << c.text;
    }
  }
}

TEST(Time, Rfc3339UsesOffsetAndFewestFractionDigits) {
  auto base = parse_rfc3339("2026-03-01T08:15:02Z");
  ASSERT_TRUE(base);
  // The fraction is absent or has three, six or nine digits, so 120 ms is written .120 and not
  // .12.
  EXPECT_EQ(rfc3339_utc(*base), "2026-03-01T08:15:02+00:00");
  EXPECT_EQ(rfc3339_utc(*base + 120ms), "2026-03-01T08:15:02.120+00:00");
  EXPECT_EQ(rfc3339_utc(*base + 1us), "2026-03-01T08:15:02.000001+00:00");
  EXPECT_EQ(rfc3339_utc(*base + 7ns), "2026-03-01T08:15:02.000000007+00:00");
  // 10:15 at two hours ahead of UTC is 08:15 UTC, the same instant as the base plus 120 ms.
  EXPECT_EQ(parse_rfc3339("2026-03-01T10:15:02.120+02:00"), *base + 120ms);
  EXPECT_FALSE(parse_rfc3339("2026-13-01T08:15:02Z"));
  EXPECT_FALSE(parse_rfc3339("2026-03-01T08:15:02"));
}

TEST(Unicode, WhiteSpaceControlsAndLengths) {
  EXPECT_TRUE(is_blank(" \t\u3000\u00a0\u2028"));
  EXPECT_FALSE(is_blank("\u200b"));  // zero-width space is not White_Space
  EXPECT_EQ(trim_white_space("\u3000 a b\u2003"), "a b");
  // Marks and white space are mixed at the front, so trimming must go on past each mark until
  // neither is left.
  EXPECT_EQ(trim_white_space_and_bom(" \xEF\xBB\xBF\xEF\xBB\xBF\u00a0 1.2.3 \n"), "1.2.3");
  EXPECT_EQ(trim_white_space_and_bom("a\xEF\xBB\xBF"), "a\xEF\xBB\xBF");  // only leading marks go
  EXPECT_TRUE(has_control("a\x7f"));
  // U+0085 is a control character of two bytes in UTF-8, so a test of single bytes below 0x20
  // would miss it.
  EXPECT_TRUE(has_control("a\u0085"));
  EXPECT_FALSE(has_control("中文"));
  // The first two characters take one UTF-16 unit each and the emoji a surrogate pair, which makes
  // four.
  EXPECT_EQ(utf16_length("a中😀"), 4u);
  EXPECT_EQ(to_lower_full("İSTANBUL ÄÖ"), "i̇stanbul äö");
  EXPECT_FALSE(is_valid_utf8("\xc0\x80"));
  // One U+FFFD for each maximal subpart of an invalid sequence.
  const std::pair<std::string_view, std::string_view> lossy[] = {
      {"a中😀", "a中😀"},
      {"\xE2\x82", "\uFFFD"},
      {"\xF0\x9F\x98x", "\uFFFDx"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},
      {"a\xED\xA0\x80" "b", "a\uFFFD\uFFFD\uFFFDb"},
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& [bytes, text] : lossy) EXPECT_EQ(utf8_lossy(bytes), text) << bytes;
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));
}

TEST(Path, ComparisonIsByComponents) {
  EXPECT_TRUE(same_components("/a//b/", "/a/b"));
  EXPECT_TRUE(starts_with_components("/a/b/c", "/a/b"));
  EXPECT_TRUE(starts_with_components("/a/b", "/a/b/"));
  // The text /a/bc does begin with /a/b, but bc and b are different components.
  EXPECT_FALSE(starts_with_components("/a/bc", "/a/b"));
  EXPECT_FALSE(path_text(std::string("/a/\xff")));
  // The length is passed explicitly, since a view made from the bare literal would end at the NUL.
  EXPECT_FALSE(text_path(std::string_view("a\0b", 3)));
}

TEST(Process, CapturesOutputStatusAndCaps) {
  ProcessRequest r;
  r.program = "/bin/sh";
  // A non-zero exit code is part of the result and not a failure of the call.
  r.args = {"-c", "printf hello; printf oops >&2; exit 3"};
  auto out = run_process(r);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->exited);
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->out, "hello");
  EXPECT_EQ(out->err, "oops");

  // The child writes a hundred times the cap; the first 1000 bytes are kept and the flag tells of
  // the loss.
  r.args = {"-c", "head -c 100000 /dev/zero"};
  r.max_stdout = 1000;
  out = run_process(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out.size(), 1000u);
  EXPECT_TRUE(out->out_truncated);
}

TEST(Process, DeadlineKillsTheWholeGroup) {
  ProcessRequest r;
  r.program = "/bin/sh";
  // The background sleep is a second process, which killing the shell alone would leave running.
  // The limit of 5 seconds lies well above the deadline and well below the 30 seconds of sleep.
  r.args = {"-c", "sleep 30 & sleep 30"};
  r.deadline = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto out = run_process(r);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timed_out);
  EXPECT_FALSE(out->exited);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A child started in a session of its own leads that session and its group, and has no controlling
// terminal; without the option it stays in the caller's session.
TEST(Process, OwnSessionLeavesTheCallersTerminal) {
  ProcessRequest r;
  r.program = "/bin/sh";
  // Fields 1, 5, 6 and 7 of the stat file are the process id, its group, its session and its
  // controlling terminal. The shell's $$ stays its own id even inside the command substitution, so
  // the values are those of the child itself.
  r.args = {"-c", "set -- $(cat /proc/$$/stat); echo $1 $5 $6 $7"};
  for (const bool own_session : {true, false}) {
    SCOPED_TRACE(own_session);
    r.own_session = own_session;
    auto out = run_process(r);
    ASSERT_TRUE(out && out->exited) << (out ? out->err : out.error());
    std::istringstream fields(out->out);
    // The terminal starts at -1 so that a missing field isn't taken for 0, which means no
    // terminal.
    long pid = 0, group = 0, session = 0, terminal = -1;
    fields >> pid >> group >> session >> terminal;
    // The child leads a group of its own in both modes; only the session depends on the option.
    EXPECT_EQ(group, pid);
    if (own_session) {
      EXPECT_EQ(session, pid);
      EXPECT_EQ(terminal, 0);
    } else {
      EXPECT_EQ(session, ::getsid(0));
    }
  }
}

TEST(Process, ExitedChildWithLingeringGrandchildStopsAfterDrain) {
  ProcessRequest r;
  r.program = "/bin/sh";
  // The background subshell inherits the output pipe and keeps it open for 30 seconds. Waiting for
  // end of file would take that long, so the run must stop once the drain time has passed.
  r.args = {"-c", "(sleep 30) & echo done"};
  r.drain = 100ms;
  auto start = std::chrono::steady_clock::now();
  auto out = run_process(r);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->exited);
  EXPECT_EQ(out->out, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Process, EnvironmentIsAdjustedAndMissingProgramFails) {
  ProcessRequest r;
  r.program = "/bin/sh";
  // The form ${HOME-unset} prints the word only if HOME doesn't exist; an empty HOME would print
  // nothing.
  r.args = {"-c", "printf '%s|%s' \"$ZEPTU_SET\" \"${HOME-unset}\""};
  r.set_env = {{"ZEPTU_SET", "yes"}};
  r.unset_env = {"HOME"};
  auto out = run_process(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "yes|unset");
  // A program that can't be started gives no result at all, unlike one that runs and exits with an
  // error.
  r.program = "/nonexistent/tool";
  EXPECT_FALSE(run_process(r));
}

// Descriptors that this process holds without close-on-exec (as libraries of the window stack open them)
// never reach a child, whether it is waited for or left running.
TEST(Process, ChildrenInheritOnlyTheStandardStreams) {
  const int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 0);
  // Neither the open without O_CLOEXEC nor the copy made by dup2 closes on exec, so both would
  // reach a child unless something closes them.
  ASSERT_GE(::dup2(inheritable, 77), 0);
  // This must be a writable array, because mkdtemp puts the chosen name in place of the X
  // characters.
  char folder_template[] = "/tmp/zeptu-fds-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const std::filesystem::path listing = std::filesystem::path(folder_template) / "fds";

  // The shell lists its own descriptors through a child of its own, so the listing's own are not counted.
  // One command and no pipeline: a shell holds a pipeline's pipes while its first command already runs,
  // and a redirection of one command keeps a saved copy of the stream it replaces.
  ProcessRequest r;
  r.program = "/bin/sh";
  // The closing colon keeps ls from being the last command. Some shells replace themselves with
  // the last one, and the listing would then show the descriptors of ls.
  r.args = {"-c", "ls /proc/$$/fd; :"};
  auto out = run_process(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "0\n1\n2\n");

  // The argument after the script becomes $0, the target name. The list is written under a .part
  // name and renamed when complete.
  r.args = {"-c", "exec > \"$0.part\"; ls /proc/$$/fd; mv \"$0.part\" \"$0\"", listing.string()};
  auto pid = spawn_detached(r);
  ASSERT_TRUE(pid);
  // The wait comes before the read because the listing has its final name only after mv has run.
  EXPECT_EQ(wait_process(*pid), 0);
  std::ifstream in(listing);
  std::stringstream seen;
  seen << in.rdbuf();
  EXPECT_EQ(seen.str(), "0\n1\n2\n");

  ::close(77);
  ::close(inheritable);
  std::filesystem::remove_all(folder_template);
}
