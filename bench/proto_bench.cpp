// The client codec against libprotobuf's generated code on the same messages: decoding an
// ApplyTransformation request with three effects, encoding a StartReply with 1000 ready statuses.

#include <benchmark/benchmark.h>

#include <string>

#include "helper_workspace.pb.h"
#include "oracle_bridge.hpp"
#include "proto/helper_workspace.hpp"
#include "proto/testing/messages.hpp"

namespace {

namespace ws = helper::workspace;
using zq::data::Effect;
using zq::data::EffectVariable;

// Builds one effect with four variables, one each of the Float, Int, Color and Direction kinds.
// Appending n to the uuid text and name makes the three effects of the packet distinct; for the n
// of 0 to 2 used below, each suffix is a single digit.
Effect make_effect(int n) {
    Effect e;
    e.uuid = zq::data::Uuid{"6a2f41c8-3b7e-4d1a-9c55-0e8b7f12a4d" + std::to_string(n)};
    e.enabled = true;
    e.name = "Colour Balance " + std::to_string(n);
    e.render_id = "com.halcyforge.fx.colour-balance";
    e.behavior_description = "Shifts shadows, midtones and highlights";
    e.category = "Colour";
    e.variables.push_back(EffectVariable{"amount", "Strength of the effect",
                                         zq::data::EffectFloat{0.75f, 0.5f, 0.0f, 1.0f}});
    e.variables.push_back(EffectVariable{"steps", "Number of bands", zq::data::EffectInt{12, 8, 1, 64}});
    e.variables.push_back(EffectVariable{
        "tint", "Tint colour",
        zq::data::EffectColor{zq::data::Color{1.0f, 0.5f, 0.25f, 1.0f}, zq::data::Color{1.0f, 1.0f, 1.0f, 1.0f}}});
    e.variables.push_back(EffectVariable{"anchor", "Anchor", zq::data::EffectDirection{16, 16, 511}});
    return e;
}

// Encodes the request once with the test encoder, so both decode benchmarks read identical bytes.
// Each of the three effects carries its full variable list.
std::vector<std::uint8_t> apply_transformation_packet() {
    helper::snapshot::Transformation t;
    for (int i = 0; i < 3; ++i) t.effects.push_back(make_effect(i));
    t.position = 2.5f;
    t.width = 320;
    t.height = 180;
    t.insets_left = 0.1f;
    t.alpha_type = 1;
    t.use_default_native_rotation = true;
    return proto::testing::encode_request("request-42",
                                          ws::ApplyTransformation{"0e4f3d2a-8c1b-4a55-9f00-123456789abc", t});
}

// Builds a reply with 1000 reference statuses, each a ready snapshot with a filled MediaInfo and a
// thumbnail path. Encoding such a message is dominated by the repeated nested submessages and
// strings.
ws::ServerMessage start_reply() {
    ws::StartReply start;
    for (int i = 0; i < 1000; ++i) {
        helper::snapshot::MediaInfo info;
        info.url = "/shows/pilot/Media/Assets/clip_" + std::to_string(i) + ".mov";
        info.width = 1920;
        info.height = 1080;
        info.fps = 23.976f;
        info.duration = 1234.5f;
        info.num_audio_channels = 2;
        info.codec = "prores";
        info.artist = "Camera A";
        info.title = "Take " + std::to_string(i);
        info.rotation = -90;
        info.content_type = 1;
        info.supports_hw_decode = true;
        ws::SnapshotPath path{"/home/user/.local/share/Halcyforge/Quorvane/Workspaces/pilot-123/Thumbnails/" +
                              std::to_string(i) + ".jpg"};
        // Adding i to 100000000000 gives a twelve-digit suffix for every i below 1000, so each
        // reference id has the same length and is distinct.
        start.references.push_back(
            ws::ReferenceStatus{"0e4f3d2a-8c1b-4a55-9f00-" + std::to_string(100000000000 + i),
                                ws::SnapshotReady{std::move(info), std::move(path)}});
    }
    // The reply sits inside a ServerMessage, a ReplyEnvelope and a Reply, with a header carrying
    // the request id, so encoding walks every level of nesting.
    return ws::ServerMessage{ws::ReplyEnvelope{ws::Header{"request-1"}, ws::Reply{std::move(start)}}};
}

// Decodes a fresh message from the same packet on every iteration, so each pass includes building
// and freeing the result. DoNotOptimize keeps the compiler from dropping the unused result.
// Iterations times packet size gives the bytes-per-second figure.
void DecodeApplyTransformation_Ours(benchmark::State& state) {
    const auto packet = apply_transformation_packet();
    for (auto _ : state) {
        auto message = ws::decode_client_message(packet);
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(DecodeApplyTransformation_Ours);

// The libprotobuf message is constructed inside the loop, so like our decoder each pass includes
// constructing and destroying the result.
void DecodeApplyTransformation_Libprotobuf(benchmark::State& state) {
    const auto packet = apply_transformation_packet();
    for (auto _ : state) {
        oracle::helper::workspace::ClientMessage message;
        bool ok = message.ParseFromArray(packet.data(), static_cast<int>(packet.size()));
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(DecodeApplyTransformation_Libprotobuf);

// The message is built once, outside the timed loop. Its size is the same on every pass, so the
// value kept from the last pass serves for the throughput figure.
void EncodeStartReply_Ours(benchmark::State& state) {
    const ws::ServerMessage message = start_reply();
    std::size_t size = 0;
    for (auto _ : state) {
        auto bytes = ws::encode_server_message(message);
        size = bytes.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(EncodeStartReply_Ours);

// to_oracle copies our reply into the generated message once, before timing, so only
// SerializeToString is measured. A new string per pass means its allocation is counted, as for our
// encoder's returned bytes.
void EncodeStartReply_Libprotobuf(benchmark::State& state) {
    oracle::helper::workspace::ServerMessage message;
    oracle_bridge::to_oracle(start_reply(), message);
    std::size_t size = 0;
    for (auto _ : state) {
        std::string bytes;
        message.SerializeToString(&bytes);
        size = bytes.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(EncodeStartReply_Libprotobuf);

}  // namespace
