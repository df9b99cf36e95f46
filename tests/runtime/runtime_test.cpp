#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

using namespace std::chrono_literals;

namespace {

runtime::Task<int> answer() {
  co_return 42;
}

TEST(Runtime, SpawnJoin) {
  runtime::Runtime rt;
  auto r = runtime::block_on(rt, answer());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
}

TEST(Runtime, SleepAndBlocking) {
  runtime::Runtime rt;
  auto r = runtime::block_on(rt, [&]() -> runtime::Task<int> {
    co_await runtime::sleep(1ms);
    auto v = co_await runtime::spawn_blocking(rt, [] { return 7; });
    co_return v.value();
  }());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, 7);
}

}  // namespace
