#include "base/panic.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/mutex.hpp"

namespace {

TEST(Panic, HookSeesMessageAndPlaceThenItThrows) {
  std::string seen;
  unsigned line = 0;
  auto previous = base::set_panic_hook([&](const base::PanicInfo& info) {
    seen = std::string(info.message);
    line = info.where.line();
  });
  unsigned expected_line = 0;
  try {
    expected_line = __LINE__ + 1;
    base::panic("state was inconsistent");
  } catch (const base::Panic& p) {
    EXPECT_STREQ(p.what(), "state was inconsistent");
    EXPECT_EQ(p.where().line(), expected_line);
  }
  base::set_panic_hook(std::move(previous));
  EXPECT_EQ(seen, "state was inconsistent");
  EXPECT_EQ(line, expected_line);
}

TEST(Panic, PanicWhileHoldingALockPoisonsIt) {
  auto previous = base::set_panic_hook([](const base::PanicInfo&) {});
  base::Mutex<int> m;
  EXPECT_THROW(
      {
        auto g = m.lock();
        base::panic("boom");
      },
      base::Panic);
  base::set_panic_hook(std::move(previous));
  EXPECT_TRUE(m.is_poisoned());
}

TEST(Panic, ThreadNames) {
  std::string named, unnamed;
  std::thread([&] {
    base::set_current_thread_name("log-writer-with-a-long-name");
    named = base::current_thread_name();
  }).join();
  std::thread([&] { unnamed = base::current_thread_name(); }).join();
  EXPECT_EQ(named, "log-writer-with");  // the kernel keeps 15 bytes
  EXPECT_EQ(unnamed, "unnamed");
}

}  // namespace
