#pragma once
// The common shape of the system's error enums: one struct per variant, held in a std::variant. A
// concrete error derives from ErrorEnum with its variants and adds its own texts:
//
//     class ConfigError : public holdkit::ErrorEnum<config_error::IO, config_error::ConfigFolder> {
//     public:
//         using ErrorEnum::ErrorEnum;
//         std::string display() const;
//     };

#include <concepts>
#include <utility>
#include <variant>

namespace holdkit {

template <class... Variants>
class ErrorEnum {
public:
    using Variant = std::variant<Variants...>;

    template <class V>
        requires std::constructible_from<Variant, V&&>
    ErrorEnum(V&& v) : value_(std::forward<V>(v)) {}

    const Variant& variant() const noexcept { return value_; }
    template <class V>
    bool is() const noexcept {
        return std::holds_alternative<V>(value_);
    }
    template <class V>
    const V* get_if() const noexcept {
        return std::get_if<V>(&value_);
    }

private:
    Variant value_;
};

}  // namespace holdkit
