#include "runtime/sync.hpp"
#include <gtest/gtest.h>
TEST(Sync, Placeholder) {}
