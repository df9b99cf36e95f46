// The non-blocking queue, its guard, and the writer over the shared file.

#include <condition_variable>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/writer.hpp"
#include "test_support.hpp"

namespace {

using logging::NonBlocking;

// A sink that can be held shut, standing in for a disk that does not answer.
struct GatedSink {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int calls = 0;
  std::string received;

  NonBlocking::Sink sink() {
    return [this](std::string_view lines) {
      std::unique_lock lock(m);
      ++calls;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      received += lines;
    };
  }
  void wait_for_first_call() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return calls > 0; });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

const std::regex drop_notice(
    R"(\d{4}-\d\d-\d\dT\S+  WARN verizorodar_uva::logging: (\d+) log lines were dropped)");

TEST(NonBlocking, AFullQueueDropsNewLinesAndCountsThem) {
  GatedSink gate;
  auto writer = std::make_unique<NonBlocking>(gate.sink());
  // The first line is taken by the worker, which then hangs in the sink.
  ASSERT_TRUE(writer->push("first\n"));
  gate.wait_for_first_call();
  // The bound is in bytes: sixteen lines of a mebibyte fill it, far fewer lines than a line count would hold.
  const std::string big = std::string(1024 * 1024 - 1, 'b') + "\n";
  for (std::size_t i = 0; i < NonBlocking::default_capacity_bytes / big.size(); ++i) {
    ASSERT_TRUE(writer->push(big)) << i;
  }
  EXPECT_FALSE(writer->push("dropped 1\n"));
  EXPECT_FALSE(writer->push("dropped 2\n"));
  EXPECT_EQ(writer->dropped(), 2u);
  gate.release();
  writer->shutdown();
  EXPECT_TRUE(gate.received.starts_with("first\nbbbb"));
  EXPECT_EQ(gate.received.find("dropped 1"), std::string::npos);
  auto lines = lines_of(gate.received);
  ASSERT_EQ(lines.size(), 18u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines.back(), m, drop_notice)) << lines.back();
  EXPECT_EQ(m[1], "2");
}

TEST(NonBlocking, AStalledDiskLosesLinesAndTheLossIsToldWhereItHappened) {
  GatedSink gate;
  auto writer = std::make_unique<NonBlocking>(gate.sink(), 45);
  ASSERT_TRUE(writer->push("first\n"));
  gate.wait_for_first_call();
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(writer->push("queued " + std::to_string(i) + ".\n"));  // ten bytes each
  EXPECT_FALSE(writer->push("dropped 1\n"));                           // 50 bytes would not fit
  EXPECT_FALSE(writer->push(std::string(100, 'x') + "\n"));            // nor would a line over the bound
  EXPECT_TRUE(writer->push("late\n"));                                 // 45 bytes fit
  EXPECT_EQ(writer->dropped(), 2u);
  gate.release();
  writer->shutdown();
  auto lines = lines_of(gate.received);
  ASSERT_EQ(lines.size(), 7u) << gate.received;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
            (std::vector<std::string>{"first", "queued 0.", "queued 1.", "queued 2.", "queued 3."}));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[5], m, drop_notice)) << lines[5];
  EXPECT_EQ(m[1], "2");
  EXPECT_EQ(lines[6], "late");
}

TEST(NonBlocking, ALossIsToldWithoutWaitingForAnotherLine) {
  std::mutex m;
  std::condition_variable cv;
  std::string received;
  NonBlocking writer(
      [&](std::string_view lines) {
        std::lock_guard lock(m);
        received += lines;
        cv.notify_all();
      },
      16);
  ASSERT_TRUE(writer.push("short\n"));
  EXPECT_FALSE(writer.push(std::string(64, 'x') + "\n"));
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] {
      return received.find("1 log lines were dropped") != std::string::npos;
    })) << received;
  }
  writer.shutdown();
  auto lines = lines_of(received);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "short");
  EXPECT_TRUE(std::regex_match(lines[1], drop_notice));
}

TEST(NonBlocking, ShutdownWritesEverythingInOrderAndRefusesLaterLines) {
  std::string received;
  // Room for every line (about 109 kB), so that none is refused when the writer thread is slow to
  // start on a busy machine.
  NonBlocking writer([&](std::string_view lines) { received += lines; }, 200'000);
  std::string expected;
  for (int i = 0; i < 20'000; ++i) {
    std::string line = std::to_string(i) + "\n";
    expected += line;
    ASSERT_TRUE(writer.push(line));
  }
  writer.shutdown();
  EXPECT_EQ(received, expected);
  EXPECT_FALSE(writer.push("late\n"));
  writer.shutdown();  // again: harmless
}

TEST(NonBlocking, LinesFromManyThreadsAllArriveWhole) {
  std::string received;
  auto writer = std::make_shared<NonBlocking>([&](std::string_view lines) { received += lines; });
  {
    logging::LogGuard guard(writer);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 2'000; ++i)
          writer->push("t" + std::to_string(t) + " " + std::to_string(i) + "\n");
      });
    }
    for (auto& th : threads)
      th.join();
  }  // the guard drains the queue
  std::istringstream in(received);
  std::string line;
  int lines = 0;
  std::map<int, int> next;
  while (std::getline(in, line)) {
    ++lines;
    int t = line[1] - '0';
    EXPECT_EQ(std::stoi(line.substr(3)), next[t]++) << "order within one thread";
  }
  EXPECT_EQ(lines, 8'000);
}

TEST(LogWriter, WritesThroughTheSharedFileAndFailsOncePoisoned) {
  logging_test::TempDir dir;
  auto path = dir / "shared.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto file = std::make_shared<base::Mutex<logging::FileHandle>>(logging::FileHandle(fd));
  logging::LogWriter writer(file);
  auto n = writer.write("one\n");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 4u);
  EXPECT_TRUE(writer.flush().has_value());
  EXPECT_EQ(logging_test::read_file(path), "one\n");

  // A holder that fails leaves the file unusable for good.
  std::thread([&] {
    try {
      auto guard = file->lock();
      throw std::runtime_error("failed while holding the file");
    } catch (...) {
    }
  }).join();
  auto failed = writer.write("two\n");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Log writer unavailable");
  ASSERT_FALSE(writer.flush().has_value());
  EXPECT_EQ(writer.flush().error().message, "Log writer unavailable");
  EXPECT_EQ(logging_test::read_file(path), "one\n");
}

}  // namespace
