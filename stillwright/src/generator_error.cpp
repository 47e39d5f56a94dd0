/*
 * Appends the debug text of the generator's error types to out; main prints this text after
 * "Error: ". Each variant type is dispatched with std::visit, and the alternative is chosen by if
 * constexpr on its decayed type. Each branch writes the alternative's name followed by its payload
 * in parentheses; InvalidPath is the exception and prints as a bare name.
 */
#include "generator_error.hpp"

#include "holdkit/debug.hpp"

namespace stillwright {

void debug_write(std::string& out, const NulError& error) {
    // The position is widened to a fixed 64-bit integer so the printed number does not depend on
    // the size of size_t.
    holdkit::debug::Tuple(out, "NulError").value(std::uint64_t{error.position}).value(error.bytes).finish();
}

void debug_write(std::string& out, const RendererError& error) {
    std::visit(
        [&out](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, NulError>) {
                // The NulError payload is written nested inside Nul(...).
                holdkit::debug::Tuple(out, "Nul").value(e).finish();
            } else if constexpr (std::is_same_v<T, RendererError::InvalidPath>) {
                // InvalidPath carries nothing, so it prints as its bare name with no parentheses.
                out += "InvalidPath";
            } else {
                // This else branch covers the one remaining alternative, holdkit::IoError; any
                // alternative added to kind later would fall here too.
                holdkit::debug::Tuple(out, "IO").value(e).finish();
            }
        },
        error.kind);
}

void debug_write(std::string& out, const JoinError& error) {
    holdkit::debug::Tuple(out, "JoinError::Panic").value(error.panic).finish();
}

void debug_write(std::string& out, const MediaGeneratorError& error) {
    std::visit(
        [&out](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            // The final else names Logger, so it catches every alternative not tested above.
            const char* name = nullptr;
            if constexpr (std::is_same_v<T, MediaGeneratorError::IO>) name = "IO";
            else if constexpr (std::is_same_v<T, MediaGeneratorError::ThumbnailEngine>) name = "ThumbnailEngine";
            else if constexpr (std::is_same_v<T, MediaGeneratorError::CString>) name = "CString";
            else if constexpr (std::is_same_v<T, MediaGeneratorError::Decode>) name = "Decode";
            else if constexpr (std::is_same_v<T, MediaGeneratorError::Jpeg>) name = "Jpeg";
            else if constexpr (std::is_same_v<T, MediaGeneratorError::Join>) name = "Join";
            else name = "Logger";
            // Every alternative holds a member named error, so this one call serves all seven; for
            // example, an I/O failure prints as IO(...).
            holdkit::debug::Tuple(out, name).value(e.error).finish();
        },
        error.kind);
}

}  // namespace stillwright
