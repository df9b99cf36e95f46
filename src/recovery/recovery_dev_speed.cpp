#include "recovery/recovery_dev_speed.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>

#ifndef LYCEO_DEVELOPMENT_BUILD
#define LYCEO_DEVELOPMENT_BUILD 0
#endif

namespace recovery {

std::optional<unsigned> development_speed(const framework::EnvLookup& env, std::string_view variable) {
  if (!LYCEO_DEVELOPMENT_BUILD || !env)
    return std::nullopt;
  const std::optional<std::string> text = env(variable);
  if (!text || text->empty())
    return std::nullopt;
  unsigned factor = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), factor);
  if (ec != std::errc() || end != text->data() + text->size() || factor < 1 ||
      factor > max_development_speed) {
    std::fprintf(stderr, "%.*s is not a whole number from 1 to %u; the real timings are kept\n",
                 int(variable.size()), variable.data(), max_development_speed);
    return std::nullopt;
  }
  return factor;
}

namespace {

class FasterTime final : public runtime::TimeSource {
 public:
  explicit FasterTime(unsigned factor)
      : factor_(factor == 0 ? 1 : factor),
        steady_origin_(std::chrono::steady_clock::now()),
        wall_origin_(std::chrono::system_clock::now()) {}

  base::SteadyTime steady_now() const override { return steady_origin_ + elapsed(); }
  base::WallTime wall_now() const override {
    return wall_origin_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed());
  }
  runtime::Task<void> sleep(runtime::Duration d) override {
    if (d <= runtime::Duration::zero())
      co_return;
    co_await runtime::sleep(d / factor_);
  }

 private:
  runtime::Duration elapsed() const { return (std::chrono::steady_clock::now() - steady_origin_) * factor_; }

  runtime::Duration::rep factor_;
  base::SteadyTime steady_origin_;
  base::WallTime wall_origin_;
};

}  // namespace

std::shared_ptr<runtime::TimeSource> faster_time(unsigned factor) {
  return std::make_shared<FasterTime>(factor);
}

}  // namespace recovery
