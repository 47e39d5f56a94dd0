#pragma once
// Messages of the package helper.snapshot: the media generator's request and reply, and the
// Transformation that clients also send.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "holdkit/result.hpp"
#include "proto/decode_error.hpp"
#include "proto/zq_data.hpp"

namespace helper::snapshot {

enum class AlphaType : std::int32_t {
    Unknown = 0,
    Straight = 1,
    Premultiplied = 2,
};

// The variant name of a known value, nothing for any other number.
std::optional<std::string_view> alpha_type_name(std::int32_t value);

struct Transformation {
    std::vector<zq::data::Effect> effects;
    float position = 0;
    std::int32_t rotation = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float insets_top = 0;
    float insets_left = 0;
    float insets_right = 0;
    float insets_bottom = 0;
    bool flip_horizontally = false;
    bool flip_vertically = false;
    // AlphaType numbers; any other number is kept as it came.
    std::int32_t alpha_type = 0;
    bool use_default_native_rotation = false;

    friend bool operator==(const Transformation&, const Transformation&) = default;
};

struct Request {
    std::string input;
    std::string output;
    std::optional<Transformation> transformation;

    friend bool operator==(const Request&, const Request&) = default;
};

struct MediaInfo {
    std::string url;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float fps = 0;
    float duration = 0;
    std::uint32_t num_audio_channels = 0;
    std::string codec;
    std::string artist;
    std::string title;
    std::int32_t rotation = 0;
    std::int32_t content_type = 0;
    bool has_alpha_channel = false;
    bool supports_hw_decode = false;

    friend bool operator==(const MediaInfo&, const MediaInfo&) = default;
};

struct Response {
    std::optional<MediaInfo> metadata;

    friend bool operator==(const Response&, const Response&) = default;
};

struct Error {
    std::string message;

    friend bool operator==(const Error&, const Error&) = default;
};

struct ResponseEnvelope {
    // The oneof `result`: response (1) or error (2).
    using Result = std::variant<Response, Error>;

    std::optional<Result> result;

    friend bool operator==(const ResponseEnvelope&, const ResponseEnvelope&) = default;
};

// Debug forms, as log lines print them.
void debug_write(std::string& out, const Transformation& v);
void debug_write(std::string& out, const Request& v);

// Media manager side: the payload of one request packet, exactly as long as its encoding.
std::vector<std::uint8_t> encode_snapshot_request(const Request& request);
// Media manager side: the payload of one reply packet.
holdkit::Result<ResponseEnvelope, proto::DecodeError> decode_response_envelope(
    std::span<const std::uint8_t> payload);

// Media generator side: the payload of one request packet.
holdkit::Result<Request, proto::DecodeError> decode_snapshot_request(std::span<const std::uint8_t> payload);
// Media generator side: the payload of one reply packet. Texts that are not well-formed UTF-8 (media
// files carry whatever they like in codec, artist and title) are sent with U+FFFD in place of each
// ill-formed sequence, so the reply always decodes.
std::vector<std::uint8_t> encode_response_envelope(const ResponseEnvelope& envelope);

}  // namespace helper::snapshot
