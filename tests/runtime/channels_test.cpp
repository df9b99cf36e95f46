#include "runtime/channels.hpp"
#include <gtest/gtest.h>
TEST(Channels, Placeholder) {}
