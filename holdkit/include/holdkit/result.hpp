/*
 * Holds either a success value or an error in one object, and fallible calls return it instead of
 * throwing. The primary template keeps a variant whose index 0 is the value and index 1 the error.
 * The void form keeps only an optional error, where empty means success. Callers test has_value()
 * or the bool conversion before reading value() or error(), and turn a success of one error type
 * into another with map_error.
 */
#pragma once
// Result<T, E>: a value or an error, for fallible operations (g++ 12 has no std::expected).

#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace holdkit {

// The tag that sends a value to the error side, so a Result whose T and E accept the same argument
// still needs an explicit Err{...} to fail.
template <class E>
struct Err {
    E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    // Excluding Result itself keeps copies and moves on the implicit constructors; anything T can
    // be built from converts, so a function can simply return its value.
    template <class U = T>
        requires std::constructible_from<T, U&&> && (!std::same_as<std::remove_cvref_t<U>, Result>)
    Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}

    // The error is moved out of the Err and converted, so Err{"text"} builds a std::string error.
    template <class G>
        requires std::constructible_from<E, G&&>
    Result(Err<G> err) : state_(std::in_place_index<1>, std::move(err.error)) {}

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    // std::get throws std::bad_variant_access when an error is held.
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }

    E& error() & { return std::get<1>(state_); }
    const E& error() const& { return std::get<1>(state_); }
    E&& error() && { return std::get<1>(std::move(state_)); }

    template <class U>
    T value_or(U&& fallback) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

    // Turns the error into another error type, keeping the value.
    template <class F>
    auto map_error(F&& f) && -> Result<T, std::invoke_result_t<F, E&&>> {
        if (has_value()) return std::move(*this).value();
        return Err{std::forward<F>(f)(std::move(*this).error())};
    }

    // Equal when both hold equal values or both hold equal errors; a value never equals an error.
    friend bool operator==(const Result&, const Result&) = default;

private:
    std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class G>
        requires std::constructible_from<E, G&&>
    Result(Err<G> err) : error_(std::move(err.error)) {}

    bool has_value() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }
    void value() const {}

    // Calling this on a success dereferences an empty optional, which is undefined behaviour.
    E& error() & { return *error_; }
    const E& error() const& { return *error_; }
    E&& error() && { return std::move(*error_); }

    template <class F>
    auto map_error(F&& f) && -> Result<void, std::invoke_result_t<F, E&&>> {
        if (has_value()) return {};
        return Err{std::forward<F>(f)(std::move(*error_))};
    }

    friend bool operator==(const Result&, const Result&) = default;

private:
    std::optional<E> error_;
};

// Ok() for Result<void, E>.
struct OkType {
    // Converts to any Result<void, E>, so `return Ok;` needs no error type written.
    template <class E>
    operator Result<void, E>() const { return {}; }
};
inline constexpr OkType Ok{};

}  // namespace holdkit
