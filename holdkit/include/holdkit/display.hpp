#pragma once
// The display form of a value: the text a person reads (error messages, log field values marked for
// display). Texts display as themselves; a type provides `std::string display() const` or an
// ADL-found `void display_write(std::string&, const T&)`.

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace holdkit::display {

template <class T>
void write(std::string& out, const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        out += std::string_view(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_arithmetic_v<T>) {
        out += std::to_string(value);
    } else if constexpr (requires { { value.display() } -> std::convertible_to<std::string_view>; }) {
        out += value.display();
    } else {
        display_write(out, value);
    }
}

template <class T>
std::string to_string(const T& value) {
    std::string out;
    write(out, value);
    return out;
}

}  // namespace holdkit::display
