/*
 * Turns a mangled type name and a stored exception into plain text for the log lines of a failed
 * actor.
 */
#include "actor/failure_text.hpp"

#include <cxxabi.h>

#include <cstdlib>

namespace mediahold::actor::detail {

std::string readable_type(const char* mangled) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    // A failed demangle (nonzero status or a null result) falls back to the name as given; passing
    // null to free does nothing.
    std::string name = (status == 0 && demangled) ? demangled : mangled;
    std::free(demangled);
    return name;
}

std::string exception_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace mediahold::actor::detail
