/*
 * Debug forms for the shared effect and color messages. Each overload hands its message to the
 * generic codec printer, which writes a struct-like form such as "EffectInt { value: 5,
 * default_value: 0, min: 0, max: 10 }".
 */
#include "proto/zq_data.hpp"

#include "codec/codec.hpp"
#include "codec/schemas.hpp"

namespace zq::data {

// Each message type that should print needs its own overload here, since the overloads are chosen
// by the argument's type.
void debug_write(std::string& out, const Uuid& v) { proto::codec::debug_message(out, v); }
void debug_write(std::string& out, const EffectInt& v) { proto::codec::debug_message(out, v); }
void debug_write(std::string& out, const EffectFloat& v) { proto::codec::debug_message(out, v); }
void debug_write(std::string& out, const EffectDouble& v) { proto::codec::debug_message(out, v); }
void debug_write(std::string& out, const Color& v) { proto::codec::debug_message(out, v); }
void debug_write(std::string& out, const EffectColor& v) { proto::codec::debug_message(out, v); }
void debug_write(std::string& out, const EffectDirection& v) { proto::codec::debug_message(out, v); }
void debug_write(std::string& out, const EffectVariable& v) { proto::codec::debug_message(out, v); }
void debug_write(std::string& out, const Effect& v) { proto::codec::debug_message(out, v); }

}  // namespace zq::data
