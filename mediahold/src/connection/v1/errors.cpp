#include "connection/v1/errors.hpp"

namespace mediahold::connection::v1 {

namespace {
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

std::string ConnectionError::display() const {
    return std::visit(
        Overload{
            [](const connection_error::PayloadEmpty&) { return std::string("Payload is empty"); },
            [](const connection_error::HeaderEmpty&) { return std::string("Header is empty"); },
            [](const connection_error::Decode& e) { return "Protobuf decode error: " + e.error.display(); },
            [](const connection_error::Actor& e) {
                return "Actor communication error: " + std::string(e.error.display());
            },
            [](const connection_error::Io& e) { return "I/O error: " + e.error.display(); },
        },
        value_);
}

std::string HandlerError::display() const {
    return std::visit(
        Overload{
            [](const handler_error::EmptyRequest&) { return std::string("Request is empty"); },
            [](const handler_error::Actor& e) {
                return "Actor communication error: " + std::string(e.error.display());
            },
            [](const handler_error::Workspace& e) { return "Workspace error: " + e.error.display(); },
            [](const handler_error::Uuid& e) { return "Uuid error: " + e.error.display(); },
            [](const handler_error::InvalidRequest& e) { return "Invalid request: " + e.text; },
        },
        value_);
}

}  // namespace mediahold::connection::v1
