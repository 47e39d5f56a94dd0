#pragma once
// The error of reading or writing a stored JSON text: a message and the place where the reader
// stopped (line from 1, column in bytes from 1; both 0 when the error has no place, as for writing).

#include <cstdint>
#include <string>

namespace holdkit::json {

struct Error {
    std::string message;
    std::uint64_t line = 0;
    std::uint64_t column = 0;

    // "message at line L column C", or the bare message when there is no place.
    std::string display() const;

    friend bool operator==(const Error&, const Error&) = default;
};

// Error("message", line: L, column: C)
void debug_write(std::string& out, const Error& error);

}  // namespace holdkit::json
