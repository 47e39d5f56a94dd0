// The media manager as the client-limit tests run it: the same program, with the limits on what it
// holds for its clients taken from its environment, so that a test can make them small.

#include "app/media_manager.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string_view>

namespace {

// The variable's number, when it is set to one; anything else leaves the default.
template <class Number>
void read_variable(const char* name, Number& number) {
    const char* text = std::getenv(name);
    if (!text || !*text) return;
    const std::string_view value(text);
    Number parsed{};
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    if (ec == std::errc() && end == value.data() + value.size()) number = parsed;
}

}  // namespace

int main() {
    mediahold::SendLimits limits;
    read_variable("MEDIAHOLD_CLIENT_BOUND", limits.bound);
    read_variable("MEDIAHOLD_CLIENT_HARD_LIMIT", limits.hard_limit);
    read_variable("MEDIAHOLD_CLIENTS_TOTAL", limits.total);
    auto stall_ms = limits.stall_time.count();
    read_variable("MEDIAHOLD_CLIENT_STALL_MS", stall_ms);
    limits.stall_time = std::chrono::milliseconds(stall_ms);
    return mediahold::app::run_media_manager(limits);
}
