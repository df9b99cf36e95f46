// The two read-backs of the log file, over files of exact sizes.

#include <gtest/gtest.h>

#include "logging/excerpt.hpp"
#include "test_support.hpp"

namespace {

using logging::log_tail_of;
using logging::recent_excerpt_of;
using logging::take_recent_lines;

std::string lines_of(int count, std::size_t width, char fill = 'x', const char* ending = "\n") {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string n = std::to_string(i);
    out += n + std::string(width > n.size() ? width - n.size() : 0, fill) + ending;
  }
  return out;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto lf = s.find('\n', start);
    out.push_back(s.substr(start, lf - start));
    if (lf == std::string::npos)
      break;
    start = lf + 1;
  }
  return out;
}

class Excerpt : public ::testing::Test {
 protected:
  std::filesystem::path file(const std::string& content) {
    auto path = dir_ / ("f" + std::to_string(n_++) + ".log");
    logging_test::write_file(path, content);
    return path;
  }
  logging_test::TempDir dir_;
  int n_ = 0;
};

TEST_F(Excerpt, SelectionBoundsOfTheRecentExcerpt) {
  // 100 lines of 10 bytes: the last 80, 80 * 10 + 79 bytes.
  std::string hundred = lines_of(100, 10);
  std::string got = take_recent_lines(hundred);
  EXPECT_EQ(got.size(), 879u);
  EXPECT_EQ(split(got).front(), split(hundred)[20]);

  // 3 lines of 2,999 bytes: the last two, 5,999 bytes; the third would pass 6,000 and stops the walk.
  got = take_recent_lines(lines_of(3, 2999));
  EXPECT_EQ(got.size(), 5999u);
  EXPECT_EQ(split(got).size(), 2u);
  EXPECT_TRUE(got.starts_with("1"));

  // A last line above 6,000 bytes is skipped; the lines before it are still examined.
  std::string with_long = lines_of(3, 10) + std::string(6500, 'L') + "\n";
  EXPECT_EQ(take_recent_lines(with_long), lines_of(3, 10).substr(0, 32));

  // A last line of exactly 6,000 bytes is the whole answer.
  std::string exact = lines_of(5, 10) + std::string(6000, 'E');
  EXPECT_EQ(take_recent_lines(exact), std::string(6000, 'E'));

  // Skipped lines count among the 80 examined: 79 long lines leave room for one short line.
  std::string skipped = "early\n" + lines_of(1, 5) + lines_of(79, 6100);
  EXPECT_EQ(take_recent_lines(skipped), "0xxxx");

  // Empty lines inside take part; a skipped line leaves a gap.
  EXPECT_EQ(take_recent_lines("a\n\nb\n" + std::string(7000, 'z') + "\nc"), "a\n\nb\nc");

  // Bytes, not characters: 2,000 three-byte characters fill 6,000 bytes.
  std::string wide;
  for (int i = 0; i < 2000; ++i)
    wide += "€";
  EXPECT_EQ(take_recent_lines("x\n" + wide), wide);
  EXPECT_EQ(take_recent_lines(""), "");
}

TEST_F(Excerpt, WindowOfTheLast64000Bytes) {
  // Exactly 64,000 bytes: read whole, the first line takes part.
  std::string exact = "first\n" + std::string(64000 - 6 - 1 - 5, 'y') + "\nlast\n";
  ASSERT_EQ(exact.size(), 64000u);
  EXPECT_EQ(recent_excerpt_of(file(exact)), "first\nlast");
  std::string small = "first\nsecond\n";
  EXPECT_EQ(recent_excerpt_of(file(small)), "first\nsecond");

  std::string at_limit = lines_of(6400, 9);  // 6,400 lines of 10 bytes = 64,000
  ASSERT_EQ(at_limit.size(), 64000u);
  auto whole = split(recent_excerpt_of(file(at_limit)));
  EXPECT_EQ(whole.size(), 80u);

  // 64,001 bytes: read from the second byte and the partial first line dropped, even though it is
  // one byte of a whole line away from a boundary.
  std::string over = "A\n" + std::string(64001 - 2 - 3, 'b') + "\nc\n";
  ASSERT_EQ(over.size(), 64001u);
  EXPECT_EQ(recent_excerpt_of(file(over)), "c");
  std::string boundary = "Z" + std::string("line one\nline two\n") + std::string(64000 - 18, 'q');
  ASSERT_EQ(boundary.size(), 64001u);
  EXPECT_EQ(recent_excerpt_of(file(boundary)), "line two");

  // No line feed inside the window: nothing.
  EXPECT_EQ(recent_excerpt_of(file("head\n" + std::string(70000, 'n'))), "");
  EXPECT_EQ(recent_excerpt_of(file("")), "");
  EXPECT_EQ(recent_excerpt_of(dir_ / "missing.log"), "");
}

TEST_F(Excerpt, LineEndingsAndInvalidUtf8) {
  EXPECT_EQ(recent_excerpt_of(file("one\r\ntwo\r\n\r\nthree\r")), "one\ntwo\n\nthree\r");
  EXPECT_EQ(log_tail_of(file("one\r\ntwo\r\n\r\nthree\r")), "one\ntwo\n\nthree\r");
  // A bad line does not stop either read; its bytes become U+FFFD.
  std::string bad = "before\nbad \xff\xfe bytes\nafter\n";
  EXPECT_EQ(recent_excerpt_of(file(bad)), "before\nbad \uFFFD\uFFFD bytes\nafter");
  EXPECT_EQ(log_tail_of(file(bad)), "before\nbad \uFFFD\uFFFD bytes\nafter");
  // A line feed at the very end does not start an empty line; one on its own is one empty line.
  EXPECT_EQ(log_tail_of(file("\n")), "");
  EXPECT_EQ(log_tail_of(file("a\n\n")), "a\n");
  EXPECT_EQ(log_tail_of(file("")), "");
  EXPECT_EQ(log_tail_of(dir_ / "missing.log"), "");
}

TEST_F(Excerpt, TailKeepsTheLast1000Lines) {
  std::string l999 = lines_of(999, 20);
  EXPECT_EQ(split(log_tail_of(file(l999))).size(), 999u);
  EXPECT_EQ(log_tail_of(file(l999)) + "\n", l999);

  std::string l1001 = lines_of(1001, 20);
  auto got = split(log_tail_of(file(l1001)));
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_EQ(got.front(), split(l1001)[1]);
  EXPECT_EQ(got.back(), split(l1001)[1000]);

  // Without a final line feed, the last line still counts as one; lines longer than the read block.
  std::string long_lines = lines_of(1100, 8300, 'w');
  long_lines.pop_back();
  got = split(log_tail_of(file(long_lines)));
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_TRUE(got.front().starts_with("100w"));
  EXPECT_TRUE(got.back().starts_with("1099w"));
}

TEST(ExcerptBeforeInit, BothAreEmpty) {
  EXPECT_EQ(logging::log_tail(), "");
  EXPECT_EQ(logging::recent_excerpt(), "");
}

}  // namespace
