#pragma once
// Structured log events: a level, a target (the module path, e.g. "mediahold::server"), a fixed
// message and named fields. Field values are formatted only when the event passes the filter.
//
//   HOLD_INFO("mediahold::db::gateway", "Opening db at path.", holdkit::log::display("path", path));
//
// Field forms:  display(name, v)  the value's display text
//               debug(name, v)    the value's debug form
//               value(name, v)    texts in their debug form (quoted), numbers and booleans plainly
//
// Events go nowhere until the program calls setup_logging (logging/setup.hpp); tests observe them
// with a CaptureSink (logging/capture.hpp). Library records enter through logging/bridge.hpp.

#include "holdkit/debug.hpp"
#include "holdkit/display.hpp"

#include <atomic>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace holdkit::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct FieldText {
    std::string_view name;
    std::string value;
};

template <class T>
struct DisplayField {
    std::string_view name;
    const T& value;
    FieldText text() const { return {name, holdkit::display::to_string(value)}; }
};
template <class T>
struct DebugField {
    std::string_view name;
    const T& value;
    FieldText text() const { return {name, holdkit::debug::to_string(value)}; }
};
template <class T>
struct ValueField {
    std::string_view name;
    const T& value;
    FieldText text() const {
        if constexpr (std::is_arithmetic_v<T> && !std::is_floating_point_v<T>) {
            return {name, holdkit::display::to_string(value)};
        } else {
            return {name, holdkit::debug::to_string(value)};
        }
    }
};

template <class T>
DisplayField<T> display(std::string_view name, const T& value) { return {name, value}; }
template <class T>
DebugField<T> debug(std::string_view name, const T& value) { return {name, value}; }
template <class T>
ValueField<T> value(std::string_view name, const T& value) { return {name, value}; }

namespace detail {
// The most verbose level anything listens to (0: nothing). Lets a filtered-out event cost one load.
inline std::atomic<int> max_enabled_level{0};
bool enabled_slow(Level level, std::string_view target) noexcept;
}  // namespace detail

// Whether an event of this level and target passes the process's filter (or a capture sink listens).
inline bool enabled(Level level, std::string_view target) noexcept {
    return static_cast<int>(level) <= detail::max_enabled_level.load(std::memory_order_relaxed) &&
           detail::enabled_slow(level, target);
}

// Sends one event to every output. Callers go through the HOLD_* macros, which check enabled() first.
// Before the pipeline is installed (and without a capture sink) events go nowhere.
void emit(Level level, std::string_view target, std::string_view message, std::span<const FieldText> fields);

template <class... Fields>
void emit_fields(Level level, std::string_view target, std::string_view message, const Fields&... fields) {
    const FieldText texts[sizeof...(Fields) + 1] = {fields.text()..., FieldText{}};
    emit(level, target, message, std::span<const FieldText>(texts, sizeof...(Fields)));
}

}  // namespace holdkit::log

#define HOLD_EVENT(level, target, message, ...)                                                   \
    do {                                                                                          \
        if (::holdkit::log::enabled(level, target))                                               \
            ::holdkit::log::emit_fields(level, target, message __VA_OPT__(, ) __VA_ARGS__);       \
    } while (false)

#define HOLD_ERROR(target, message, ...) HOLD_EVENT(::holdkit::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define HOLD_WARN(target, message, ...) HOLD_EVENT(::holdkit::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define HOLD_INFO(target, message, ...) HOLD_EVENT(::holdkit::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define HOLD_DEBUG(target, message, ...) HOLD_EVENT(::holdkit::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define HOLD_TRACE(target, message, ...) HOLD_EVENT(::holdkit::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
