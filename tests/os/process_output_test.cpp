// A child's output: the line splitter and reader, and short helper programs run to their end.

#include "os/process_output.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include <fcntl.h>
#include <unistd.h>

#include "process_rig.hpp"

namespace {

using namespace ostest;

// --- Output lines --------------------------------------------------------------------------------

TEST(Lines, SplitterHandlesLineEndsInvalidBytesAndLongLines) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> texts;
    std::vector<bool> lossy;
  };
  const std::vector<Case> cases = {
      {{"a\nb\n"}, {"a", "b"}, {false, false}},
      {{"crlf\r\n", "tail"}, {"crlf", "tail"}, {false, false}},
      {{"spl", "it\n", "\n"}, {"split", ""}, {false, false}},
      {{"inner\rcr\n"}, {"inner\rcr"}, {false}},
      {{"bad \xff\xfe byte\n", "after\n"}, {"bad \xEF\xBF\xBD\xEF\xBF\xBD byte", "after"}, {true, false}},
      {{"\xC3", "\xA9t\xC3\xA9\n"}, {"\xC3\xA9t\xC3\xA9"}, {false}},
      {{"last\r"}, {"last\r"}, {false}},
  };
  for (const auto& c : cases) {
    os::LineSplitter splitter;
    std::vector<os::OutputLine> lines;
    for (const auto& chunk : c.chunks)
      splitter.feed(chunk, lines);
    if (auto last = splitter.finish())
      lines.push_back(*last);
    ASSERT_EQ(lines.size(), c.texts.size()) << c.chunks[0];
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].text, c.texts[i]);
      EXPECT_EQ(lines[i].lossy, c.lossy[i]) << c.texts[i];
      EXPECT_FALSE(lines[i].split);
    }
  }

  // A line longer than the limit comes in pieces, never cutting a character.
  os::LineSplitter small(4);
  std::vector<os::OutputLine> lines;
  small.feed(
      "abc\xC3\xA9"
      "defgh\n",
      lines);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "abc");
  EXPECT_TRUE(lines[0].split);
  EXPECT_EQ(lines[1].text,
            "\xC3\xA9"
            "de");
  EXPECT_TRUE(lines[1].split);
  EXPECT_EQ(lines[2].text, "fgh");
  EXPECT_FALSE(lines[2].split);
}

TEST(Lines, ReaderGoesOnAfterNonUtf8AndHoldsAFloodBack) {
  StandIn service(R"({
    "preLines": [{"stream": "out", "hex": "6261642dff2d6c696e65"}, {"stream": "out", "text": "crlf", "crlf": true}],
    "flood": {"lines": 20000, "stream": "out"}
  })");
  auto child = start(service.options());
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool open = false;
  LineQueue out;
  std::atomic<bool> ended{false};
  os::LineReader reader(
      child.take_stdout(),
      [&](os::OutputLine line) {
        const bool marker = line.text.starts_with("brevaro:server-ready:");
        out.push(std::move(line));
        if (marker) {  // a slow consumer: hold the reader until the test opens the gate
          std::unique_lock lock(gate_mutex);
          gate_changed.wait(lock, [&] { return open; });
        }
        return true;
      },
      [&](os::ReadEnd) { ended = true; });

  ASSERT_TRUE(out.wait_for_prefix("brevaro:server-ready:"));
  auto early = out.snapshot();
  ASSERT_GE(early.size(), 3u);
  EXPECT_EQ(early[0].text, "bad-\xEF\xBF\xBD-line");
  EXPECT_TRUE(early[0].lossy);
  EXPECT_EQ(early[1].text, "crlf");
  // The pipe fills while the consumer waits, so the service cannot finish its flood.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(service.entries("flood-done").empty());
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_changed.notify_all();
  ASSERT_TRUE(out.wait_for_last("flood line 19999"));
  ASSERT_TRUE(eventually([&] { return !service.entries("flood-done").empty(); }));
  auto all = out.snapshot();
  std::size_t flood = 0;
  for (const auto& l : all) {
    if (l.text.starts_with("flood line ")) {
      EXPECT_EQ(l.text, "flood line " + std::to_string(flood));
      ++flood;
    }
  }
  EXPECT_EQ(flood, 20000u);
  child.release();
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
}

TEST(Lines, ReaderEndsAtEndOfStreamWithTheLastPartialLine) {
  auto child = start({.program = "/bin/echo", .args = {"-n", "no newline"}});
  LineQueue out;
  std::optional<os::ReadEnd> end;
  std::mutex m;
  {
    os::LineReader reader(
        child.take_stdout(), [&](os::OutputLine l) { return out.push(std::move(l)); },
        [&](os::ReadEnd e) {
          std::lock_guard lock(m);
          end = e;
        });
    reader.join();
  }
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, os::ReadEnd::Kind::end_of_stream);
  auto lines = out.snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "no newline");
}

TEST(Lines, CancelStopsAReaderWaitingOnAQuietPipe) {
  auto child = start({.program = "/bin/sleep", .args = {"30"}});
  std::atomic<int> kind{-1};
  os::LineReader reader(
      child.take_stdout(), [](os::OutputLine) { return true; },
      [&](os::ReadEnd e) { kind = static_cast<int>(e.kind); });
  std::this_thread::sleep_for(20ms);
  reader.cancel();
  reader.join();
  EXPECT_EQ(kind.load(), static_cast<int>(os::ReadEnd::Kind::cancelled));
}

// --- Short helper programs -----------------------------------------------------------------------

TEST(Capture, RunsToTheEndWithinTheLimit) {
  auto done = os::run_capture({.program = "/bin/echo", .args = {"1.2.3"}}, 5s);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->stdout_bytes, "1.2.3\n");
  EXPECT_TRUE(done->status.success());
  EXPECT_FALSE(done->timed_out);

  auto slow = os::run_capture({.program = "/bin/sleep", .args = {"30"}}, 100ms);
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->timed_out);
  EXPECT_EQ(slow->status.signal, SIGKILL);

  auto chatty = os::run_capture({.program = kHelper, .args = {"print", "100000"}}, 10s, 1000);
  ASSERT_TRUE(chatty);
  EXPECT_TRUE(chatty->truncated);
  EXPECT_EQ(chatty->stdout_bytes.size(), 1000u);
  EXPECT_TRUE(chatty->status.success()) << "the helper is drained, not blocked";

  auto missing = os::run_capture({.program = "/nonexistent/tool"}, 1s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
