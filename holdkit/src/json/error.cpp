/*
 * Turns a JSON error into text: the message with its line and column appended, or the message
 * alone when line is 0. Also writes a debug form that quotes the message and shows both positions.
 */
#include "holdkit/json/error.hpp"

#include "holdkit/debug.hpp"

namespace holdkit::json {

std::string Error::display() const {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

void debug_write(std::string& out, const Error& error) {
    out += "Error(";
    holdkit::debug::write_text(out, error.message);
    out += ", line: ";
    out += std::to_string(error.line);
    out += ", column: ";
    out += std::to_string(error.column);
    out += ')';
}

}  // namespace holdkit::json
