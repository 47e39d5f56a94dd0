#pragma once
// A failure inside the renderer: the result code handed back and the text sent to the message function.

#include "holdkit/result.hpp"
#include "vxapi/library.hpp"

#include <cstdint>
#include <string>

namespace vx::ffmpeg {

struct Failure {
    int32_t code;
    std::string text;
};

template <class T>
using Outcome = holdkit::Result<T, Failure>;

inline holdkit::Err<Failure> fail(int32_t code, std::string text) { return holdkit::Err{Failure{code, std::move(text)}}; }

}  // namespace vx::ffmpeg
