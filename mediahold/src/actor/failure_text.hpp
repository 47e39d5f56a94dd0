#pragma once
// Texts for the log line of an actor that failed: which actor, and what it threw.

#include <exception>
#include <string>

namespace mediahold::actor::detail {

std::string readable_type(const char* mangled);
std::string exception_text(const std::exception_ptr& error);

}  // namespace mediahold::actor::detail
