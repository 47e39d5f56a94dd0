// Writing and reading the stored JSON of an Asset and of a Transformation record with three effects.
#include <benchmark/benchmark.h>

#include "db/models/asset.hpp"
#include "db/models/transformation.hpp"

namespace {

using namespace mediahold::db::models;

Asset sample_asset() {
    Asset a;
    a.key = Uuid::new_v4();
    a.url = "C:\\Users\\someone\\Shows\\Episode 12\\Media\\Assets\\Interview camera A take 3.mov";
    a.width = 3840;
    a.height = 2160;
    a.fps = 29.97f;
    a.duration = 1234.5f;
    a.num_audio_channel = 2;
    a.codec_type = "prores";
    a.artist = "Camera A";
    a.title = "Interview";
    a.rotation = 0;
    a.media_type = MediaType::Video;
    a.supports_hw_decode = true;
    a.has_alpha = false;
    a.date_created = 1700000000;
    a.date_modified = 1700000100;
    a.date_last_accessed = 1700000200;
    return a;
}

zq::data::Effect effect(const std::string& name) {
    zq::data::Effect e;
    e.uuid = zq::data::Uuid{Uuid::new_v4().to_string()};
    e.enabled = true;
    e.name = name;
    e.render_id = "fx." + name;
    e.behavior_description = "Adjusts the " + name;
    e.category = "Colour";
    e.variables = {
        {"amount", "Strength", zq::data::EffectFloat{0.75f, 0.5f, 0.0f, 1.0f}},
        {"tint", "Tint colour", zq::data::EffectColor{zq::data::Color{1, 0.5f, 0.25f, 1}, zq::data::Color{1, 1, 1, 1}}},
        {"anchor", "Anchor", zq::data::EffectDirection{16, 16, 511}},
    };
    return e;
}

Transformation sample_transformation() {
    Transformation t;
    t.key = Uuid::new_v4();
    t.effects = {effect("brightness"), effect("contrast"), effect("saturation")};
    t.position = static_cast<double>(12.345f);
    t.width = 320;
    t.height = 180;
    t.rotation = 90;
    t.insets_top = 0.1f;
    t.insets_left = 0.2f;
    t.insets_right = 0.3f;
    t.insets_bottom = 0.4f;
    t.flip_mode = FlipMode{FlipMode::Horizontal};
    t.alpha_type = AlphaMode::Disabled;
    t.date_created = t.date_modified = t.date_last_accessed = 1700000000;
    return t;
}

template <class R>
void encode(benchmark::State& state, const R& record) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = record_to_json(record);
        bytes = text->size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

template <class R>
void decode(benchmark::State& state, const R& record) {
    const std::string text = *record_to_json(record);
    for (auto _ : state) {
        auto back = record_from_json<R>(text);
        benchmark::DoNotOptimize(back);
    }
}

void BM_AssetEncode(benchmark::State& state) { encode(state, sample_asset()); }
void BM_AssetDecode(benchmark::State& state) { decode(state, sample_asset()); }
void BM_TransformationEncode(benchmark::State& state) { encode(state, sample_transformation()); }
void BM_TransformationDecode(benchmark::State& state) { decode(state, sample_transformation()); }

BENCHMARK(BM_AssetEncode);
BENCHMARK(BM_AssetDecode);
BENCHMARK(BM_TransformationEncode);
BENCHMARK(BM_TransformationDecode);

}  // namespace
