// Writing and reading the stored JSON of an Asset and of a Transformation record with three effects.
// Anchors, run in the same iterations and printed beside each figure with the ratio: simdjson's
// On-Demand API reading the same bytes into the same record, RapidJSON's Writer writing the same
// members. Neither is used by the product, whose texts and error messages no library gives.
#include <benchmark/benchmark.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include <stdexcept>

#include "anchor.hpp"

#include "db/models/asset.hpp"
#include "db/models/transformation.hpp"

namespace {

using namespace mediahold::db::models;
namespace od = simdjson::ondemand;

// Backslashes must be escaped in JSON strings, so this path makes the writer emit escapes and the
// reader undo them.
const std::string kWindowsPath =
    "C:\\Users\\someone\\Shows\\Episode 12\\Media\\Assets\\Interview camera A take 3.mov";
// This path has no character JSON must escape, which gives the fast case for comparison with the
// Windows path.
const std::string kPosixPath = "/home/someone/Shows/Episode 12/Media/Assets/Interview camera A take 3.mov";

// Fills every optional member, so the writers never take the null branch. The key is a new v4 uuid
// on each call, so two calls give records that differ.
Asset sample_asset(const std::string& url) {
    Asset a;
    a.key = Uuid::new_v4();
    a.url = url;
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

// Each effect gets a Float, a Color and a Direction variable and a fresh random uuid, carried as
// uuid text.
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

// The three effects give the record nested arrays and externally tagged variable types to write
// and read.
Transformation sample_transformation() {
    Transformation t;
    t.key = Uuid::new_v4();
    t.effects = {effect("brightness"), effect("contrast"), effect("saturation")};
    // position is the float 12.345f widened to double, not the double nearest 12.345.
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

// ---- anchors: simdjson On-Demand into the same records ----

Uuid uuid_of(std::string_view text) {
    // A key that does not parse throws, which stops the benchmark instead of leaving a default key
    // in the record.
    auto id = Uuid::parse(text);
    if (!id) throw std::runtime_error("bad uuid");
    return *id;
}

// Signed types are read with get_int64 and unsigned ones with get_uint64. Both pass through int64
// before the cast to I; for example, a uint32 width of 3840 reads as 3840 and casts back to 3840.
// Only the chosen branch runs, and a type error surfaces when the simdjson result is converted.
template <class I>
I integer_of(od::value v) {
    return static_cast<I>(std::is_signed_v<I> ? static_cast<std::int64_t>(v.get_int64())
                                              : static_cast<std::int64_t>(v.get_uint64()));
}

// A JSON null becomes an empty optional. Anything else must be an integer.
template <class I>
std::optional<I> optional_integer(od::value v) {
    if (v.is_null()) return std::nullopt;
    return integer_of<I>(v);
}

// The double is narrowed to float, the member's stored type.
std::optional<float> optional_float(od::value v) {
    if (v.is_null()) return std::nullopt;
    return static_cast<float>(v.get_double());
}

// The string_view points into the parser's buffer, which the next iterate reuses, so the text is
// copied into an owned string.
std::optional<std::string> optional_text(od::value v) {
    if (v.is_null()) return std::nullopt;
    return std::string(std::string_view(v.get_string()));
}

// Walks the members in document order and dispatches on the key, so the member order in the text
// does not matter. Unknown keys are skipped because their values are never read. Keys that are
// absent leave the default-constructed Asset value.
Asset simd_asset(od::parser& parser, const simdjson::padded_string& text) {
    Asset a;
    od::document doc = parser.iterate(text);
    for (auto member : doc.get_object()) {
        const std::string_view k = member.unescaped_key();
        od::value v = member.value();
        if (k == "key") a.key = uuid_of(v.get_string());
        else if (k == "url") a.url = std::string(std::string_view(v.get_string()));
        else if (k == "width") a.width = optional_integer<std::uint32_t>(v);
        else if (k == "height") a.height = optional_integer<std::uint32_t>(v);
        else if (k == "fps") a.fps = optional_float(v);
        else if (k == "duration") a.duration = optional_float(v);
        else if (k == "num_audio_channel") a.num_audio_channel = optional_integer<std::uint32_t>(v);
        else if (k == "codec_type") a.codec_type = optional_text(v);
        else if (k == "artist") a.artist = optional_text(v);
        else if (k == "title") a.title = optional_text(v);
        else if (k == "rotation") a.rotation = optional_integer<std::int32_t>(v);
        else if (k == "media_type") {
            if (v.is_null()) {
                a.media_type.reset();
            } else {
                const std::string_view name = v.get_string();
                // Any name other than the three listed becomes MediaType::Unknown rather than an
                // error.
                a.media_type = name == "Video" ? MediaType::Video
                               : name == "Image" ? MediaType::Image
                               : name == "Audio" ? MediaType::Audio
                                                 : MediaType::Unknown;
            }
        } else if (k == "supports_hw_decode") {
            // bool(...) converts the simdjson result explicitly, so the optional is assigned a
            // plain bool.
            if (v.is_null()) a.supports_hw_decode.reset(); else a.supports_hw_decode = bool(v.get_bool());
        } else if (k == "has_alpha") {
            if (v.is_null()) a.has_alpha.reset(); else a.has_alpha = bool(v.get_bool());
        } else if (k == "date_created") a.date_created = v.get_uint64();
        else if (k == "date_modified") a.date_modified = v.get_uint64();
        else if (k == "date_last_accessed") a.date_last_accessed = v.get_uint64();
    }
    return a;
}

// Each channel is read as double and narrowed to float. A channel missing from the object keeps
// Color's default value.
zq::data::Color simd_color(od::value v) {
    zq::data::Color c;
    for (auto member : v.get_object()) {
        const std::string_view k = member.unescaped_key();
        const auto f = static_cast<float>(member.value().get_double());
        if (k == "red") c.red = f;
        else if (k == "green") c.green = f;
        else if (k == "blue") c.blue = f;
        else if (k == "alpha") c.alpha = f;
    }
    return c;
}

// Reads the value, default_value, min and max members shared by the Float, Double and Int kinds.
// The read callable fixes the element type and the JSON accessor for it.
template <class T, class F>
T simd_four(od::value v, F read) {
    T t;
    for (auto member : v.get_object()) {
        const std::string_view k = member.unescaped_key();
        od::value x = member.value();
        if (k == "value") t.value = read(x);
        else if (k == "default_value") t.default_value = read(x);
        else if (k == "min") t.min = read(x);
        else if (k == "max") t.max = read(x);
    }
    return t;
}

// The type is an object whose single key names the variant, such as {"Float": {...}}. With several
// known keys, the last one wins. With no known key, the result stays empty, the same as for null.
std::optional<zq::data::EffectVariable::Type> simd_type(od::value v) {
    if (v.is_null()) return std::nullopt;
    std::optional<zq::data::EffectVariable::Type> type;
    for (auto member : v.get_object()) {
        const std::string_view k = member.unescaped_key();
        od::value x = member.value();
        if (k == "Float") {
            type = simd_four<zq::data::EffectFloat>(x, [](od::value y) { return static_cast<float>(y.get_double()); });
        } else if (k == "Double") {
            type = simd_four<zq::data::EffectDouble>(x, [](od::value y) { return double(y.get_double()); });
        } else if (k == "Int") {
            type = simd_four<zq::data::EffectInt>(x, [](od::value y) { return static_cast<std::int32_t>(y.get_int64()); });
        } else if (k == "Color") {
            // Either colour may be null independently, which leaves that member of EffectColor
            // empty.
            zq::data::EffectColor c;
            for (auto m : x.get_object()) {
                const std::string_view ck = m.unescaped_key();
                od::value y = m.value();
                std::optional<zq::data::Color> color;
                if (!y.is_null()) color = simd_color(y);
                if (ck == "color") c.color = color;
                else if (ck == "default_color") c.default_color = color;
            }
            type = c;
        } else if (k == "Direction") {
            zq::data::EffectDirection d;
            for (auto m : x.get_object()) {
                const std::string_view dk = m.unescaped_key();
                od::value y = m.value();
                if (dk == "direction") d.direction = static_cast<std::int32_t>(y.get_int64());
                else if (dk == "default_direction") d.default_direction = static_cast<std::int32_t>(y.get_int64());
                else if (dk == "available_directions") d.available_directions = static_cast<std::uint32_t>(y.get_uint64());
            }
            type = d;
        }
    }
    return type;
}

// The uuid is stored as an object with a "string" member, or as null. A null uuid skips to the
// next member and leaves e.uuid at its default.
zq::data::Effect simd_effect(od::value v) {
    zq::data::Effect e;
    for (auto member : v.get_object()) {
        const std::string_view k = member.unescaped_key();
        od::value x = member.value();
        if (k == "uuid") {
            if (x.is_null()) continue;
            for (auto m : x.get_object()) {
                if (m.unescaped_key() == std::string_view("string"))
                    e.uuid = zq::data::Uuid{std::string(std::string_view(m.value().get_string()))};
            }
        } else if (k == "enabled") e.enabled = x.get_bool();
        else if (k == "name") e.name = std::string(std::string_view(x.get_string()));
        else if (k == "render_id") e.render_id = std::string(std::string_view(x.get_string()));
        else if (k == "behavior_description") e.behavior_description = std::string(std::string_view(x.get_string()));
        else if (k == "category") e.category = std::string(std::string_view(x.get_string()));
        else if (k == "variables") {
            // Each array item is an object of name, description and type. Variables keep their
            // order in the array.
            for (od::value item : x.get_array()) {
                zq::data::EffectVariable var;
                for (auto m : item.get_object()) {
                    const std::string_view vk = m.unescaped_key();
                    od::value y = m.value();
                    if (vk == "name") var.name = std::string(std::string_view(y.get_string()));
                    else if (vk == "description") var.description = std::string(std::string_view(y.get_string()));
                    else if (vk == "type") var.type = simd_type(y);
                }
                e.variables.push_back(std::move(var));
            }
        }
    }
    return e;
}

// Unlike the asset, these members are not optional, so null in any of them is a read error rather
// than an empty value.
Transformation simd_transformation(od::parser& parser, const simdjson::padded_string& text) {
    Transformation t;
    od::document doc = parser.iterate(text);
    for (auto member : doc.get_object()) {
        const std::string_view k = member.unescaped_key();
        od::value v = member.value();
        if (k == "key") t.key = uuid_of(v.get_string());
        else if (k == "effects") {
            for (od::value item : v.get_array()) t.effects.push_back(simd_effect(item));
        } else if (k == "position") t.position = v.get_double();
        else if (k == "width") t.width = integer_of<std::uint32_t>(v);
        else if (k == "height") t.height = integer_of<std::uint32_t>(v);
        else if (k == "rotation") t.rotation = integer_of<std::int32_t>(v);
        else if (k == "insets_top") t.insets_top = static_cast<float>(v.get_double());
        else if (k == "insets_left") t.insets_left = static_cast<float>(v.get_double());
        else if (k == "insets_right") t.insets_right = static_cast<float>(v.get_double());
        else if (k == "insets_bottom") t.insets_bottom = static_cast<float>(v.get_double());
        else if (k == "flip_mode") t.flip_mode = parse_flip_mode(std::string_view(v.get_string())).value();
        else if (k == "alpha_type") {
            const std::string_view name = v.get_string();
            // Any name other than Disabled or Premultiplied maps to Straight.
            t.alpha_type = name == "Disabled" ? AlphaMode::Disabled
                           : name == "Premultiplied" ? AlphaMode::Premultiplied
                                                     : AlphaMode::Straight;
        } else if (k == "use_default_native_rotation") t.use_default_native_rotation = v.get_bool();
        else if (k == "date_created") t.date_created = v.get_uint64();
        else if (k == "date_modified") t.date_modified = v.get_uint64();
        else if (k == "date_last_accessed") t.date_last_accessed = v.get_uint64();
    }
    return t;
}

// ---- anchors: RapidJSON's Writer writing the same members ----

using RapidWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// The length is passed explicitly, so the text need not be null-terminated, as a string_view may
// not be.
void rapid_text(RapidWriter& w, std::string_view text) { w.String(text.data(), static_cast<rapidjson::SizeType>(text.size())); }

void rapid_key(RapidWriter& w, std::string_view name) { w.Key(name.data(), static_cast<rapidjson::SizeType>(name.size())); }

// The put function pointer and the optional must deduce the same F. The unary + on the lambdas in
// rapid_asset turns them into plain function pointers, because a lambda itself would not deduce.
template <class F>
void rapid_optional(RapidWriter& w, const std::optional<F>& v, void (*put)(RapidWriter&, const F&)) {
    if (v) put(w, *v); else w.Null();
}

// to_string yields a temporary string, which lives through the call while the Writer copies it
// into its buffer.
void rapid_uuid(RapidWriter& w, const Uuid& id) { rapid_text(w, id.to_string()); }

// Writes the members in the same order as the keys simd_asset dispatches on. Absent optionals
// become JSON null.
std::string rapid_asset(const Asset& a) {
    rapidjson::StringBuffer buffer;
    RapidWriter w(buffer);
    w.StartObject();
    rapid_key(w, "key"); rapid_uuid(w, a.key);
    rapid_key(w, "url"); rapid_text(w, a.url);
    auto u32 = +[](RapidWriter& x, const std::uint32_t& v) { x.Uint(v); };
    auto i32 = +[](RapidWriter& x, const std::int32_t& v) { x.Int(v); };
    // The float is widened and written with RapidJSON's double formatting, so the text carries the
    // digits of the widened double, not the float's shortest form.
    auto f32 = +[](RapidWriter& x, const float& v) { x.Double(v); };
    auto text = +[](RapidWriter& x, const std::string& v) { rapid_text(x, v); };
    auto flag = +[](RapidWriter& x, const bool& v) { x.Bool(v); };
    rapid_key(w, "width"); rapid_optional(w, a.width, u32);
    rapid_key(w, "height"); rapid_optional(w, a.height, u32);
    rapid_key(w, "fps"); rapid_optional(w, a.fps, f32);
    rapid_key(w, "duration"); rapid_optional(w, a.duration, f32);
    rapid_key(w, "num_audio_channel"); rapid_optional(w, a.num_audio_channel, u32);
    rapid_key(w, "codec_type"); rapid_optional(w, a.codec_type, text);
    rapid_key(w, "artist"); rapid_optional(w, a.artist, text);
    rapid_key(w, "title"); rapid_optional(w, a.title, text);
    rapid_key(w, "rotation"); rapid_optional(w, a.rotation, i32);
    rapid_key(w, "media_type");
    if (a.media_type) rapid_text(w, "Video"); else w.Null();
    rapid_key(w, "supports_hw_decode"); rapid_optional(w, a.supports_hw_decode, flag);
    rapid_key(w, "has_alpha"); rapid_optional(w, a.has_alpha, flag);
    rapid_key(w, "date_created"); w.Uint64(a.date_created);
    rapid_key(w, "date_modified"); w.Uint64(a.date_modified);
    rapid_key(w, "date_last_accessed"); w.Uint64(a.date_last_accessed);
    w.EndObject();
    // Copies exactly GetSize bytes out of the buffer, which is released when the function returns.
    return std::string(buffer.GetString(), buffer.GetSize());
}

// An empty optional is written as null. The (void) cast discards Null's bool result so the
// function can return void in one line.
void rapid_color(RapidWriter& w, const std::optional<zq::data::Color>& c) {
    if (!c) return (void)w.Null();
    w.StartObject();
    rapid_key(w, "red"); w.Double(c->red);
    rapid_key(w, "green"); w.Double(c->green);
    rapid_key(w, "blue"); w.Double(c->blue);
    rapid_key(w, "alpha"); w.Double(c->alpha);
    w.EndObject();
}

// put writes one element, and the four members always come in the order value, default_value, min,
// max.
template <class T, class Put>
void rapid_four(RapidWriter& w, const T& t, Put put) {
    w.StartObject();
    rapid_key(w, "value"); put(t.value);
    rapid_key(w, "default_value"); put(t.default_value);
    rapid_key(w, "min"); put(t.min);
    rapid_key(w, "max"); put(t.max);
    w.EndObject();
}

// Writes the externally tagged form that simd_type reads: an object with one key naming the
// alternative. The final branch takes whatever alternative is left after Float, Double, Int and
// Color.
void rapid_type(RapidWriter& w, const std::optional<zq::data::EffectVariable::Type>& type) {
    if (!type) return (void)w.Null();
    w.StartObject();
    std::visit([&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, zq::data::EffectFloat>) {
            rapid_key(w, "Float");
            rapid_four(w, v, [&](float f) { w.Double(f); });
        } else if constexpr (std::is_same_v<V, zq::data::EffectDouble>) {
            rapid_key(w, "Double");
            rapid_four(w, v, [&](double f) { w.Double(f); });
        } else if constexpr (std::is_same_v<V, zq::data::EffectInt>) {
            rapid_key(w, "Int");
            rapid_four(w, v, [&](std::int32_t f) { w.Int(f); });
        } else if constexpr (std::is_same_v<V, zq::data::EffectColor>) {
            rapid_key(w, "Color");
            w.StartObject();
            rapid_key(w, "color"); rapid_color(w, v.color);
            rapid_key(w, "default_color"); rapid_color(w, v.default_color);
            w.EndObject();
        } else {
            rapid_key(w, "Direction");
            w.StartObject();
            rapid_key(w, "direction"); w.Int(v.direction);
            rapid_key(w, "default_direction"); w.Int(v.default_direction);
            rapid_key(w, "available_directions"); w.Uint(v.available_directions);
            w.EndObject();
        }
    }, *type);
    w.EndObject();
}

// Mirrors simd_transformation's layout. Each effect's uuid is written as {"string": text}, or as
// null when it is absent.
std::string rapid_transformation(const Transformation& t) {
    rapidjson::StringBuffer buffer;
    RapidWriter w(buffer);
    w.StartObject();
    rapid_key(w, "key"); rapid_uuid(w, t.key);
    rapid_key(w, "effects");
    w.StartArray();
    for (const auto& e : t.effects) {
        w.StartObject();
        rapid_key(w, "uuid");
        if (e.uuid) {
            w.StartObject();
            rapid_key(w, "string"); rapid_text(w, e.uuid->string);
            w.EndObject();
        } else {
            w.Null();
        }
        rapid_key(w, "enabled"); w.Bool(e.enabled);
        rapid_key(w, "name"); rapid_text(w, e.name);
        rapid_key(w, "render_id"); rapid_text(w, e.render_id);
        rapid_key(w, "behavior_description"); rapid_text(w, e.behavior_description);
        rapid_key(w, "category"); rapid_text(w, e.category);
        rapid_key(w, "variables");
        w.StartArray();
        for (const auto& v : e.variables) {
            w.StartObject();
            rapid_key(w, "name"); rapid_text(w, v.name);
            rapid_key(w, "description"); rapid_text(w, v.description);
            rapid_key(w, "type"); rapid_type(w, v.type);
            w.EndObject();
        }
        w.EndArray();
        w.EndObject();
    }
    w.EndArray();
    // position is written as a double, while the insets are floats widened to double.
    rapid_key(w, "position"); w.Double(t.position);
    rapid_key(w, "width"); w.Uint(t.width);
    rapid_key(w, "height"); w.Uint(t.height);
    rapid_key(w, "rotation"); w.Int(t.rotation);
    rapid_key(w, "insets_top"); w.Double(t.insets_top);
    rapid_key(w, "insets_left"); w.Double(t.insets_left);
    rapid_key(w, "insets_right"); w.Double(t.insets_right);
    rapid_key(w, "insets_bottom"); w.Double(t.insets_bottom);
    rapid_key(w, "flip_mode"); rapid_text(w, flip_mode_text(t.flip_mode));
    rapid_key(w, "alpha_type"); rapid_text(w, "Disabled");
    rapid_key(w, "use_default_native_rotation"); w.Bool(t.use_default_native_rotation);
    rapid_key(w, "date_created"); w.Uint64(t.date_created);
    rapid_key(w, "date_modified"); w.Uint64(t.date_modified);
    rapid_key(w, "date_last_accessed"); w.Uint64(t.date_last_accessed);
    w.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// ---- the figures ----

constexpr int kBatch = 200;

// Times the product's record_to_json against the given anchor writer on the same record, in
// batches of kBatch. The byte counts come from the last pass and are reported as counters, so
// output sizes can be compared beside the times.
template <class R>
void encode(benchmark::State& state, const R& record, std::string (*anchor)(const R&)) {
    std::size_t bytes = 0;
    std::size_t anchor_bytes = 0;
    hold_bench::time_against(
        state, kBatch,
        [&] {
            auto text = record_to_json(record);
            bytes = text->size();
            benchmark::DoNotOptimize(text);
        },
        [&] {
            auto text = anchor(record);
            anchor_bytes = text.size();
            benchmark::DoNotOptimize(text);
        });
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["anchor_bytes"] = static_cast<double>(anchor_bytes);
}

// The text comes from the product's writer, so both readers parse the bytes the product stores.
template <class R>
void decode(benchmark::State& state, const R& record, R (*anchor)(od::parser&, const simdjson::padded_string&)) {
    const std::string text = *record_to_json(record);
    // simdjson needs padding past the end of the text. The padded copy is made once, outside
    // timing, while record_from_json reads the plain string.
    const simdjson::padded_string padded(text);
    // One parser is reused across passes, so its internal buffers are allocated once rather than
    // on every parse.
    od::parser parser;
    // Before timing, checks that the anchor rebuilds a record equal to the source. A float or a
    // uuid that came back different would otherwise compare unlike work. This needs operator== on
    // R.
    if (!(anchor(parser, padded) == record)) throw std::runtime_error("the anchor reads another record");
    hold_bench::time_against(
        state, kBatch,
        [&] {
            auto back = record_from_json<R>(text);
            benchmark::DoNotOptimize(back);
        },
        [&] {
            auto back = anchor(parser, padded);
            benchmark::DoNotOptimize(back);
        });
    state.counters["bytes"] = static_cast<double>(text.size());
}

// Only the Windows-path asset is encoded. Both paths are decoded, to set escaped text against
// unescaped text.
void BM_AssetEncode(benchmark::State& state) { encode(state, sample_asset(kWindowsPath), rapid_asset); }
void BM_AssetDecodeWindowsPath(benchmark::State& state) { decode(state, sample_asset(kWindowsPath), simd_asset); }
void BM_AssetDecodePosixPath(benchmark::State& state) { decode(state, sample_asset(kPosixPath), simd_asset); }
void BM_TransformationEncode(benchmark::State& state) { encode(state, sample_transformation(), rapid_transformation); }
void BM_TransformationDecode(benchmark::State& state) { decode(state, sample_transformation(), simd_transformation); }

// UseManualTime makes the library report the times set through SetIterationTime rather than the
// wall time of the whole loop.
BENCHMARK(BM_AssetEncode)->UseManualTime();
BENCHMARK(BM_AssetDecodeWindowsPath)->UseManualTime();
BENCHMARK(BM_AssetDecodePosixPath)->UseManualTime();
BENCHMARK(BM_TransformationEncode)->UseManualTime();
BENCHMARK(BM_TransformationDecode)->UseManualTime();

}  // namespace
