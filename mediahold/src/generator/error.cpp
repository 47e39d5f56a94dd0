/*
 * Renders the two error enums as text by visiting their variants with an Overload helper that
 * merges lambdas into one callable. display gives a readable message with a prefix for the kind,
 * and debug builds a tuple-style form through holdkit::debug::Tuple. A GeneratorError's Generator
 * text is itself a GeneratorClientError display string, so messages nest.
 */
#include "generator/error.hpp"

#include "holdkit/debug.hpp"

namespace mediahold::generator {
namespace {
// Inherits each lambda's call operator, so std::visit picks the one matching the active
// alternative.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
// Lets Overload{...} deduce F from the lambdas without template arguments.
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

std::string GeneratorClientError::display() const {
    // For example, a Generator with message "bad input" displays as "Generator error bad input".
    return std::visit(Overload{
                          [](const Io& e) { return "Input output error " + e.error.display(); },
                          [](const Protobuf& e) { return "Protobuf error " + e.error.display(); },
                          [](const Generator& e) { return "Generator error " + e.message; },
                          [](const NoResult&) { return std::string("No result"); },
                          [](const NoMetadata&) { return std::string("No metadata"); },
                      },
                      variant());
}

std::string GeneratorClientError::debug() const {
    std::string out;
    std::visit(Overload{
                   [&](const Io& e) { holdkit::debug::Tuple(out, "Io").value(e.error).finish(); },
                   [&](const Protobuf& e) { holdkit::debug::Tuple(out, "Protobuf").value(e.error).finish(); },
                   [&](const Generator& e) { holdkit::debug::Tuple(out, "Generator").value(e.message).finish(); },
                   [&](const NoResult&) { out += "NoResult"; },
                   [&](const NoMetadata&) { out += "NoMetadata"; },
               },
               variant());
    return out;
}

std::string GeneratorError::display() const {
    // A client Generator error "x" wrapped by the actor shows as "Thumbnail generation error:
    // Generator error x".
    return std::visit(Overload{
                          [](const Mailbox& e) { return "Actor framework error: " + std::string(e.error.display()); },
                          [](const Generator& e) { return "Thumbnail generation error: " + e.text; },
                      },
                      variant());
}

std::string GeneratorError::debug() const {
    std::string out;
    std::visit(Overload{
                   [&](const Mailbox& e) { holdkit::debug::Tuple(out, "Mailbox").value(e.error).finish(); },
                   [&](const Generator& e) { holdkit::debug::Tuple(out, "Generator").value(e.text).finish(); },
               },
               variant());
    return out;
}

}  // namespace mediahold::generator
