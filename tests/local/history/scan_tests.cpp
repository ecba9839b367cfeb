// The session-log scanner: which lines are migrated, their rewritten bytes and offsets, the hash after
// the patches, and the reader's limits.
#include "local/history/scan.hpp"
#include "common/parallel.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.hpp"
#include "common/sha256.hpp"
#include "support/temp_dir.hpp"

namespace {

using history::LineVerdict;
using Kind = LineVerdict::Kind;
using testing_support::TempDir;
namespace fs = std::filesystem;

// The payload is raw JSON text, so a case can pass an array or a number as well as an object. The
// type is put between quotes without escaping, which lets a test hand over escape sequences for
// the scanner to decode.
std::string meta(const std::string& payload, const std::string& type = "session_meta") {
  return R"({"type":")" + type + R"(","payload":)" + payload + "}";
}

// The bytes of a file after its patches, as the apply writes them.
std::string patched(const std::string& original, const std::vector<storage::LinePatch>& patches) {
  std::string out;
  std::uint64_t at = 0;
  for (const auto& p : patches) {
    // Copies the untouched bytes between the last patch and this one. The patches must be
    // ascending and must not overlap, or the length would wrap around below zero.
    out.append(original, at, p.start - at);
    out += p.replacement;
    at = p.end;
  }
  out.append(original, at);
  return out;
}

// Scans through a real descriptor, as scan_stream expects, with a fallback name that differs from
// the file's true path, so a test can tell where an id came from. The smaller line limit lets
// tests reach the cap without huge files. The descriptor is declared after the folder and so is
// closed before the folder object is destroyed.
common::Result<history::StreamScan> scan_bytes(const std::string& bytes, std::size_t max_line = history::kMaxLineBytes) {
  TempDir tmp;
  auto file = tmp.write("log.jsonl", bytes);
  common::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  return history::scan_stream(fd.get(), "/fallback/log.jsonl", max_line);
}

TEST(HistoryLine, ClassifiesBodies) {
  // Blank bodies consist of space, tab, form feed or CR, while a vertical tab goes to the parser
  // and is refused. For providers two rules apply: one made of nothing but blanks, including
  // Unicode ones, counts as absent and is kept, but the comparison with openai is exact, so a
  // leading blank or capitals make a candidate.
  struct Case {
    const char* name;
    std::string body;
    Kind kind;
  } cases[] = {
      {"empty", "", Kind::blank},
      {"blank bytes", " \t\f\r ", Kind::blank},
      {"bad syntax", R"({"type":"session_meta",)", Kind::unparsable},
      {"trailing value", R"({"a":1} 2)", Kind::unparsable},
      {"invalid UTF-8 in a string", "{\"a\":\"\xC3\x28\"}", Kind::unparsable},
      {"invalid UTF-8 in a candidate", meta("{\"model_provider\":\"x\xFF\"}"), Kind::unparsable},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}", Kind::unparsable},
      {"candidate with a NUL byte and more after it", meta(R"({"model_provider":"x"})") + std::string("\0 junk", 6),
       Kind::unparsable},
      {"lone surrogate escape", R"({"a":"\ud800"})", Kind::unparsable},
      {"vertical tab is not blank", "\v", Kind::unparsable},
      {"plain record", R"({"type":"response_item","payload":{"model_provider":"x"}})", Kind::kept},
      {"scalar line", "42", Kind::kept},
      {"provider openai", meta(R"({"model_provider":"openai"})"), Kind::kept},
      {"provider empty", meta(R"({"model_provider":""})"), Kind::kept},
      {"provider Unicode blanks", meta(R"({"model_provider":" \u3000\u00a0"})"), Kind::kept},
      {"provider not a string", meta(R"({"model_provider":7})"), Kind::kept},
      {"no provider", meta(R"({"id":"a"})"), Kind::kept},
      {"payload not an object", meta(R"(["model_provider"])"), Kind::kept},
      {"no payload", R"({"type":"session_meta"})", Kind::kept},
      {"type in other case", meta(R"({"model_provider":"x"})", "Session_meta"), Kind::kept},
      {"type not a string", R"({"type":["session_meta"],"payload":{"model_provider":"x"}})", Kind::kept},
      // Records of other types that mention the word are never rewritten.
      {"other type, word in a text", R"({"type":"response_item","payload":{"text":"session_meta","model_provider":"x"}})",
       Kind::kept},
      {"other type, word as a key", R"({"type":"event_msg","session_meta":1,"payload":{"model_provider":"x"}})",
       Kind::kept},
      {"other type holding a session record", R"({"type":"response_item","payload":)" + meta(R"({"model_provider":"x"})") + "}",
       Kind::kept},
      {"type longer than the word", meta(R"({"model_provider":"x"})", "session_meta_v2"), Kind::kept},
      {"type ending in the word", meta(R"({"model_provider":"x"})", "old session_meta"), Kind::kept},
      {"provider with a leading blank", meta(R"({"model_provider":" openai"})"), Kind::candidate},
      {"provider in capitals", meta(R"({"model_provider":"OpenAI"})"), Kind::candidate},
      {"other provider", meta(R"({"model_provider":"zeptu"})"), Kind::candidate},
  };
  for (const auto& c : cases) {
    auto v = history::examine_body(c.body, "fallback");
    // Text that cannot be parsed is a verdict, not an error, so a result must be present for each
    // of these bodies.
    ASSERT_TRUE(v.has_value()) << c.name;
    EXPECT_EQ(v->kind, c.kind) << c.name;
  }
}

TEST(HistoryLine, RewritesCompactWithSortedKeys) {
  auto v = history::examine_body(R"({"type": "session_meta", "payload": {"model_provider": "x", "id": "a"}, "b": 1})",
                                 "fallback");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->kind, Kind::candidate);
  // The record is written again from its parsed form: spaces go, keys are sorted at both levels,
  // and members the migration knows nothing about, such as b, stay.
  EXPECT_EQ(v->rewritten, R"({"b":1,"payload":{"id":"a","model_provider":"openai"},"type":"session_meta"})");
  EXPECT_EQ(v->id, "a");

  // An id of another type than string is not converted. The session is then known by the fallback,
  // here the path of the log.
  auto no_id = history::examine_body(meta(R"({"model_provider":"x","id":5})"), "/h/sessions/a.jsonl");
  ASSERT_TRUE(no_id.has_value());
  EXPECT_EQ(no_id->id, "/h/sessions/a.jsonl");
}

// The record's type and provider are read as the tree reader reads them: the last of two equal keys
// wins, escapes in keys and values are decoded, and only the payload's own members count.
TEST(HistoryLine, ReadsTypeAndProviderAsTheTreeDoes) {
  // A repeated payload replaces the earlier one as a whole and is not merged with it. With a
  // provider in the first payload and just an id in the second, the record has no provider and is
  // kept; in the opposite order it is a candidate.
  struct Case {
    const char* name;
    std::string body;
    Kind kind;
  } cases[] = {
      {"type given twice, the last another", R"({"type":"session_meta","type":"x","payload":{"model_provider":"x"}})",
       Kind::kept},
      {"type given twice, the last the word", R"({"type":"x","type":"session_meta","payload":{"model_provider":"x"}})",
       Kind::candidate},
      {"type given twice, the last not a string",
       R"({"type":"session_meta","payload":{"model_provider":"x"},"type":null})", Kind::kept},
      {"payload after the type's record", R"({"payload":{"model_provider":"x"},"type":"session_meta"})",
       Kind::candidate},
      {"payload twice, the last without a provider",
       R"({"type":"session_meta","payload":{"model_provider":"x"},"payload":{"id":"a"}})", Kind::kept},
      {"payload twice, the last with a provider",
       R"({"type":"session_meta","payload":{"id":"a"},"payload":{"model_provider":"x"}})", Kind::candidate},
      {"payload twice, the last not an object",
       R"({"type":"session_meta","payload":{"model_provider":"x"},"payload":"x"})", Kind::kept},
      {"provider twice, the last openai", meta(R"({"model_provider":"x","model_provider":"openai"})"), Kind::kept},
      {"provider twice, the last another", meta(R"({"model_provider":"openai","model_provider":"x"})"),
       Kind::candidate},
      {"escaped type key", R"({"typ\u0065":"session_meta","payload":{"model_provider":"x"}})", Kind::candidate},
      {"escaped payload key", R"({"type":"session_meta","p\u0061yload":{"model_provider":"x"}})", Kind::candidate},
      {"escaped provider key", meta(R"({"model_provide\u0072":"x"})"), Kind::candidate},
      {"escaped provider openai", meta(R"({"model_provider":"\u006fpenai"})"), Kind::kept},
      {"escaped provider blank", meta(R"({"model_provider":"\t\n"})"), Kind::kept},
      {"escaped provider another", meta(R"({"model_provider":"open\u0041I"})"), Kind::candidate},
      {"escaped quote in another key", R"({"a\"type":"x","type":"session_meta","payload":{"model_provider":"x"}})",
       Kind::candidate},
      {"provider one level deeper", meta(R"({"inner":{"model_provider":"x"}})"), Kind::kept},
      {"provider beside the payload", R"({"type":"session_meta","model_provider":"x","payload":{}})", Kind::kept},
      {"payload one level deeper", R"({"type":"session_meta","other":{"payload":{"model_provider":"x"}}})",
       Kind::kept},
      {"type one level deeper", R"({"other":{"type":"session_meta"},"payload":{"model_provider":"x"}})", Kind::kept},
      {"record inside an array", "[" + meta(R"({"model_provider":"x"})") + "]", Kind::kept},
      {"deeper objects in the payload first", meta(R"({"a":{"b":[{"model_provider":"openai"}]},"model_provider":"x"})"),
       Kind::candidate},
      {"provider in a deeper object after it", meta(R"({"model_provider":"x","a":{"model_provider":"openai"}})"),
       Kind::candidate},
  };
  for (const auto& c : cases) {
    auto v = history::examine_body(c.body, "fallback");
    ASSERT_TRUE(v.has_value()) << c.name;
    EXPECT_EQ(v->kind, c.kind) << c.name;
  }
}

// The raw-byte prefilter must not drop a record whose type is spelled with escapes.
TEST(HistoryLine, EscapedTypeIsStillACandidate) {
  const std::string word = "session_meta";
  for (std::size_t i = 0; i < word.size(); ++i) {
    for (const char* digits : {"%02x", "%02X"}) {
      char escape[8];
      std::snprintf(escape, sizeof escape, digits, static_cast<unsigned>(word[i]));
      std::string type = word.substr(0, i) + "\\u00" + escape + word.substr(i + 1);
      auto v = history::examine_body(meta(R"({"model_provider":"x"})", type), "f");
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(v->kind, Kind::candidate) << type;
    }
  }
  // None of these escapes stands for a letter of the word, so the line can be ruled out without
  // parsing.
  EXPECT_FALSE(history::may_be_session_meta(R"({"type":"response_item","text":"\u0041\u00e9 \\n"})"));
  // The escape stands for t, which occurs in the word. The line is no session record, yet the
  // filter must let it through: a false yes costs a parse, a false no would lose a record.
  EXPECT_TRUE(history::may_be_session_meta(R"({"x":"\u0074"})"));
}

TEST(HistoryStream, PatchesCandidateLinesAndKeepsEveryOtherByte) {
  const std::string crlf = meta(R"({"id":"s1","model_provider":"custom"})") + "\r\n";
  const std::string blank = "   \n";
  const std::string plain = R"({"type":"response_item","payload":{"text":"hi"}})" "\n";
  const std::string empty = "\n";
  const std::string lf = meta(R"({"model_provider":"OpenAI","id":"s2"})") + "\n";
  const std::string last = meta(R"({"model_provider":" openai"})");  // no line feed at the end
  const std::string file = crlf + blank + plain + empty + lf + last;

  auto scan = scan_bytes(file);
  ASSERT_TRUE(scan.has_value()) << scan.error();
  // Three candidates among blank, empty and ordinary lines. The lines in between get no patch, but
  // they still count for the offsets of those that follow.
  ASSERT_EQ(scan->patches.size(), 3u);
  EXPECT_EQ(scan->unparsable, 0u);
  const auto& p = scan->patches;
  EXPECT_EQ(p[0].start, 0u);
  EXPECT_EQ(p[0].end, crlf.size());
  // The patched range covers the line with its ending, so the replacement has to bring the same CR
  // LF back.
  EXPECT_EQ(p[0].replacement, R"({"payload":{"id":"s1","model_provider":"openai"},"type":"session_meta"})" "\r\n");
  EXPECT_EQ(p[1].start, crlf.size() + blank.size() + plain.size() + empty.size());
  EXPECT_EQ(p[1].end, p[1].start + lf.size());
  EXPECT_TRUE(p[1].replacement.ends_with("}\n"));
  EXPECT_EQ(p[2].start, file.size() - last.size());
  EXPECT_EQ(p[2].end, file.size());
  // The last line had no line feed, and none may be added.
  EXPECT_EQ(p[2].replacement, R"({"payload":{"model_provider":"openai"},"type":"session_meta"})");
  // Ids follow the order of the lines. The third record has no id and takes the fallback name.
  EXPECT_EQ(scan->ids, (std::vector<std::string>{"s1", "s2", "/fallback/log.jsonl"}));

  std::string after = patched(file, p);
  EXPECT_NE(after.find(blank + plain + empty), std::string::npos);
  // The scanner computes this hash while reading, without writing the new file. It must equal the
  // hash of the bytes that the patches really produce, or the promised result could not be
  // reached.
  EXPECT_EQ(scan->hash_after, common::sha256_hex(after));
  EXPECT_EQ(scan->bytes, file.size());
}

// Lines longer than the read buffer, and a CR LF split across two reads.
TEST(HistoryStream, LinesAcrossReadBoundaries) {
  // Three buffers of filler make a line span several reads wherever it starts in the buffer.
  std::string filler(3 * history::kReadBuffer, 'x');
  std::string first = R"({"type":"response_item","text":")" + filler + "\"}\n";
  // Pad the next line so that its CR is the buffer's last byte and its LF the next read's first.
  std::string head = meta(R"({"model_provider":"p","pad":")");
  // The head already ends in a brace, added by meta, which becomes the first byte of the pad
  // string. The 3 stands for the closing quote and two braces. With a buffer of 1000 and 300 used,
  // the pad is 699 bytes, the CR falls on offset 999 and the LF on 1000. As used stays below the
  // buffer size, the pad length cannot go below zero.
  std::size_t used = (first.size() + head.size() + 3) % history::kReadBuffer;  // + `"}}` before CR
  std::string pad(history::kReadBuffer - used - 1, 'y');
  std::string second = head + pad + "\"}}\r\n";
  // Checks the construction itself: the LF's offset must be a multiple of the buffer size.
  // Otherwise the test would pass without covering the split.
  ASSERT_EQ((first.size() + second.size() - 1) % history::kReadBuffer, 0u);
  std::string big = meta(R"({"model_provider":"q","text":")" + filler + "\"}") + "\n";
  std::string file = first + second + big;

  auto scan = scan_bytes(file);
  ASSERT_TRUE(scan.has_value()) << scan.error();
  ASSERT_EQ(scan->patches.size(), 2u);
  EXPECT_EQ(scan->patches[0].start, first.size());
  EXPECT_EQ(scan->patches[0].end, first.size() + second.size());
  EXPECT_TRUE(scan->patches[0].replacement.ends_with("}\r\n"));
  EXPECT_EQ(scan->patches[1].end, file.size());
  EXPECT_EQ(scan->hash_after, common::sha256_hex(patched(file, scan->patches)));
}

TEST(HistoryStream, UnparsableOrOverLongLinesSkipTheFile) {
  std::string candidate = meta(R"({"model_provider":"custom"})") + "\n";
  struct Case {
    const char* name;
    std::string file;
    // The limit counts the line feed too. The array line has 2 bytes before the filler and 3 after
    // it, the last being the line feed, so 2 buffers of filler fit a limit of 2 buffers plus 5 and
    // exceed one of plus 4. An over-long line counts once, however many reads it takes.
    std::size_t max_line;
    std::uint64_t unparsable;
  } cases[] = {
      {"one bad line among candidates", candidate + "{oops\n" + candidate, history::kMaxLineBytes, 1},
      {"line over the cap", candidate + "[\"" + std::string(300, 'a') + "\"]\n", 200, 1},
      {"line over the cap across reads", "[\"" + std::string(3 * history::kReadBuffer, 'a') + "\"]\n" + candidate,
       2 * history::kReadBuffer, 1},
      {"line exactly at the cap", candidate, candidate.size(), 0},
      {"line one byte over the cap", candidate, candidate.size() - 1, 1},
      {"line exactly at the cap across reads", "[\"" + std::string(2 * history::kReadBuffer, 'a') + "\"]\n",
       2 * history::kReadBuffer + 5, 0},
      {"line one byte over the cap across reads", "[\"" + std::string(2 * history::kReadBuffer, 'a') + "\"]\n",
       2 * history::kReadBuffer + 4, 1},
  };
  for (const auto& c : cases) {
    auto scan = scan_bytes(c.file, c.max_line);
    ASSERT_TRUE(scan.has_value()) << c.name;
    EXPECT_EQ(scan->unparsable, c.unparsable) << c.name;
    // The scan reads on to the end after a bad line, so the byte count covers the whole file.
    EXPECT_EQ(scan->bytes, c.file.size()) << c.name;
    // A hash of the result exists just when each line could be read; an empty one marks a file
    // without a usable plan.
    EXPECT_EQ(scan->hash_after.empty(), c.unparsable > 0) << c.name;
  }
}

TEST(HistoryStream, ScanSessionChecksTheFile) {
  TempDir tmp;
  // The path came from an earlier listing, so a missing log means that the plan is out of date,
  // not that the input was wrong.
  auto missing = history::scan_session(tmp.path() / "gone.jsonl");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "plan_stale: Session file disappeared");
  // The log's folder replaced by a file after the listing: the log is gone as well.
  tmp.write("2026", "a file now");
  // Here a parent of the path is a regular file, for which the system reports another error than
  // for a missing name. Both must give the same answer.
  auto folder_gone = history::scan_session(tmp.path() / "2026" / "rollout.jsonl");
  ASSERT_FALSE(folder_gone.has_value());
  EXPECT_EQ(folder_gone.error(), "plan_stale: Session file disappeared");

  std::string original = meta(R"({"model_provider":"custom","id":"a"})") + "\n";
  auto file = tmp.write("a.jsonl", original);
  auto scan = history::scan_session(file);
  ASSERT_TRUE(scan.has_value()) << scan.error();
  EXPECT_FALSE(scan->skipped);
  // The hash before is taken over the file as it stands, so the apply can tell whether the log is
  // still the one that was scanned.
  EXPECT_EQ(scan->hash_before, common::sha256_hex(original));
  EXPECT_EQ(scan->hash_after, common::sha256_hex(patched(original, scan->patches)));

  auto bad = tmp.write("b.jsonl", original + "nope\n");
  // A skipped log is a successful result with a flag. The valid candidate on its first line must
  // leave neither a patch nor an id behind, or half of the log's sessions would be migrated.
  auto skipped = history::scan_session(bad);
  ASSERT_TRUE(skipped.has_value());
  EXPECT_TRUE(skipped->skipped);
  EXPECT_TRUE(skipped->patches.empty());
  EXPECT_TRUE(skipped->ids.empty());
}

// A log written, grown, replaced or removed while it is scanned: the plan would record bytes that are no
// longer there, so the scan fails. The scan is held after its last read while the file is changed.
TEST(HistoryStream, ScanSessionNoticesAChangeDuringTheScan) {
#ifndef ZEPTU_FAULT_POINTS
  // Skipping returns from the test body, so without the fault points the threads and the waiting
  // below do not run.
  GTEST_SKIP() << "needs the fault points of a test build";
#endif
  const std::string original = meta(R"({"model_provider":"custom","id":"a"})") + "\n" + R"({"type":"x"})" "\n";
  struct Case {
    const char* name;
    // Runs while the scanner is paused, after it has read the file and before it gives its answer.
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"unchanged", [](const fs::path&) {}},
      {"a line appended", [](const fs::path& f) { std::ofstream(f, std::ios::app) << "{}\n"; }},
      {"same size rewritten in place",
       [](const fs::path& f) {
         // Overwrites the third byte from the end and keeps the length, so a comparison of sizes
         // would not notice the change.
         std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
         io.seekp(-3, std::ios::end);
         io.put('y');
       }},
      {"truncated", [](const fs::path& f) { fs::resize_file(f, 4); }},
      {"replaced by a renamed copy",
       [&](const fs::path& f) {
         // The copy has the same bytes but is another file under the same name, so comparing
         // contents would not notice it. The temporary stream closes at the end of its statement,
         // before the rename.
         std::ofstream(f.string() + ".new", std::ios::binary) << original;
         fs::rename(f.string() + ".new", f);
       }},
      {"removed", [](const fs::path& f) { fs::remove(f); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto file = tmp.write("a.jsonl", original);
    const fs::path reached = tmp.path() / "reached", release = tmp.path() / "release";
    ::setenv("ZEPTU_FAULT_PAUSE", "scan_session_streamed", 1);
    ::setenv("ZEPTU_FAULT_REACHED", reached.c_str(), 1);
    ::setenv("ZEPTU_FAULT_RELEASE", release.c_str(), 1);
    // Starts as a failure with a text of its own, so a scanner that never stored its result could
    // not be mistaken for one that noticed a change.
    common::Result<history::SessionScan> scan = common::fail("not run");
    // The environment variables are set before this thread starts and removed after it has been
    // joined, because changing the environment while another thread reads it is a data race.
    std::thread scanner([&] { scan = history::scan_session(file); });
    // Waits at most 2000 times 5 ms, about 10 seconds, for the scanner to reach the pause, so a
    // missing pause becomes a failed check and not an endless wait.
    for (int i = 0; i < 2000 && !fs::exists(reached); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Must not be a fatal check: returning here would destroy a thread that has not been joined,
    // which terminates the program.
    EXPECT_TRUE(fs::exists(reached));
    c.change(file);
    // Creating this file lets the scanner go on, so it has to come after the change. The result is
    // read after the join, when the other thread no longer writes it.
    std::ofstream(release).put('x');
    scanner.join();
    for (const char* v : {"ZEPTU_FAULT_PAUSE", "ZEPTU_FAULT_REACHED", "ZEPTU_FAULT_RELEASE"}) ::unsetenv(v);
    // The control case: it shows that the pause alone does not make the scan fail, so the other
    // failures come from the changes.
    if (std::string(c.name) == "unchanged") {
      ASSERT_TRUE(scan.has_value()) << scan.error();
      EXPECT_EQ(scan->hash_before, common::sha256_hex(original));
    } else {
      ASSERT_FALSE(scan.has_value());
      EXPECT_EQ(scan.error(), "plan_stale: Session changed during scan");
    }
  }
}

TEST(HistoryText, InvalidUtf8IsReplaced) {
  // The truncated sequence E2 82 becomes one replacement character, EF BF BD, not one for each
  // byte. The literals are split after \xFF and \xBD because a following b would be read as
  // another hex digit.
  EXPECT_EQ(history::lossy_text("/h/a\xFF" "b\xE2\x82.jsonl"), "/h/a\xEF\xBF\xBD" "b\xEF\xBF\xBD.jsonl");
  EXPECT_EQ(history::lossy_text("/h/\xE2\x82\xAC.jsonl"), "/h/\xE2\x82\xAC.jsonl");
}

}  // namespace

namespace {

// The parallel scan's merge: the first failure in index order wins, and every earlier slot is filled.
TEST(HistoryPool, FirstFailureInIndexOrder) {
  for (std::size_t threads : {1u, 4u, 16u}) {
    // Index 7 throws while 90, 91 and 170 return failures. With several threads a later one may
    // finish first, yet 7 has to win, and its exception must arrive as an ordinary failure with
    // the prefix internal_error.
    auto slots = common::run_ordered<int>(300, threads, [](std::size_t i) -> common::Result<int> {
      if (i == 170 || i == 90 || i == 91) return common::fail("failed at " + std::to_string(i));
      if (i == 7) throw std::runtime_error("thrown");
      return static_cast<int>(i) * 2;
    });
    ASSERT_EQ(slots.size(), 300u);
    std::string first;
    // Stops at the first failure, since slots after it may be empty. Slots 0 to 7 must be filled
    // whatever the number of threads.
    for (std::size_t i = 0; i < slots.size() && first.empty(); ++i) {
      ASSERT_TRUE(slots[i].has_value()) << i;
      // A slot has two layers: whether the task ran at all, and then its result. One star reaches
      // the result, two reach the number.
      if (!*slots[i]) first = slots[i]->error();
      else EXPECT_EQ(**slots[i], static_cast<int>(i) * 2);
    }
    EXPECT_EQ(first, "internal_error: thrown");
    // A single thread works in index order and must stop after the failure at 7, so the last slot
    // stays empty. With more threads it may have been filled already, so nothing is required
    // there.
    EXPECT_FALSE(slots[299].has_value() && threads == 1);
  }
}

}  // namespace
