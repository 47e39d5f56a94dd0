#!/usr/bin/env bash
# Writes the small seed inputs under fuzz/seeds/<target>/ (committed; rerun only to change them).
# Needs protoc and the ffmpeg tool (scripts/install-deps.sh installs both).
set -euo pipefail
cd "$(dirname "$0")"
seeds=seeds
rm -rf "$seeds"
mkdir -p "$seeds"/{stream_fuzz,proto_client_message_fuzz,proto_response_envelope_fuzz,record_reader_fuzz,snapshot_request_fuzz,vxapi_media_fuzz,connection_packet_reader_fuzz,config_reader_fuzz}

# Bytes from \x escapes.
put() { printf "$2" >"$seeds/$1"; }
# A little-endian 64-bit packet header for a payload of $1 bytes, as \x escapes.
header() { local n=$1 out="" i; for i in 0 1 2 3 4 5 6 7; do out+=$(printf '\\x%02x' $(((n >> (8 * i)) & 255))); done; printf '%s' "$out"; }
encode() { protoc --encode="$1" -I ../proto "../proto/$2"; }

# ---- stream: first byte picks the read chunk, then a handshake and packets ----
put stream_fuzz/offer_then_two_packets "\x03mmver\x01\x00\x07$(header 3)abc$(header 0)"
put stream_fuzz/offer_then_ping "\x00mmver\x01\x00\x00$(header 4)\x0a\x02\x42\x00"
put stream_fuzz/accept_then_short_payload "\x07mmvac\x01\x00\x00$(header 9)abc"
put stream_fuzz/refusal_then_oversized "\x0fmmvna\x02\x05\x00$(header 1048577)"
put stream_fuzz/largest_length_then_eof "\x08mmver\x01\x00\x00$(header 1048576)x"
put stream_fuzz/wrong_word "\x01MMVER\x01\x00\x00"
put stream_fuzz/short_handshake "\x02mmv"

# ---- settings files ----
put config_reader_fuzz/section "[workspaces]\nlocations = ['/shows/a', \"/shows/b's\", '''C:\\\\Bob's Show''']\n"
put config_reader_fuzz/inline_table "workspaces = { locations = [\"Shows\", \"\\\\u00e9t\\\\u00e9\"] }\nother = 1\n"
put config_reader_fuzz/array_form "# comment \xc3\xa9\n[[workspaces]]\nlocations = []\n"
put config_reader_fuzz/missing_locations "[workspaces]\n"
put config_reader_fuzz/broken_header "[[[\n"

# ---- a client's packets: first byte picks the read chunk ----
put connection_packet_reader_fuzz/three_packets "\x02$(header 3)abc$(header 0)$(header 1)z"
put connection_packet_reader_fuzz/oversized_after_one "\x00$(header 1)z$(header 1048577)"
put connection_packet_reader_fuzz/cut_payload "\x05$(header 9)abc"
put connection_packet_reader_fuzz/cut_header "\x01$(header 2)ab\x05\x00\x00"

# ---- helper.workspace client messages ----
client() { encode helper.workspace.ClientMessage helper_workspace.proto >"$seeds/proto_client_message_fuzz/$1"; }
client start <<'EOF'
request_envelope { header { id: "1" } start { product_info { product_name: "Show" major_version: "1" build_date: -5 } show_directory: "/shows/a" } }
EOF
client add_reference <<'EOF'
request_envelope { header { id: "2" } add_media_reference { uuid: "67e55044-10b1-426f-9247-bb680e5fe0c8" url: "/m/a.mov" } }
EOF
client apply_transformation <<'EOF'
request_envelope { header { id: "3" } apply_transformation { uuid: "67e55044-10b1-426f-9247-bb680e5fe0c8" transformation {
  position: 1.5 rotation: -90 width: 320 height: 180 insets_top: 0.5 flip_vertically: true alpha_type: Premultiplied
  effects { uuid { string: "x" } enabled: true name: "Blur" variables { name: "r" Float { value: 0.25 max: 100 } }
    variables { name: "c" Color { color { red: 1 alpha: 1 } } } variables { name: "d" Direction { direction: 4 } } } } } }
EOF
client remove_references <<'EOF'
request_envelope { header { id: "4" } remove_media_references { uuid: "a" uuid: "b" purge_asset: true } }
EOF
client ping <<'EOF'
request_envelope { header { id: "5" } ping { id: 7 } }
EOF

# ---- helper.snapshot replies ----
reply() { encode helper.snapshot.ResponseEnvelope helper_snapshot.proto >"$seeds/proto_response_envelope_fuzz/$1"; }
reply media_info <<'EOF'
response { metadata { url: "/m/a.mov" width: 1920 height: 1080 fps: 29.97 duration: 12.5 num_audio_channels: 2
  codec: "h264" artist: "A" title: "T" rotation: 90 content_type: 3 has_alpha_channel: true supports_hw_decode: true } }
EOF
reply error <<'EOF'
error { message: "could not open" }
EOF

# ---- stored records: first byte picks the kind (0 asset, 1 reference, 2 snapshot, 3 transformation) ----
put record_reader_fuzz/asset '\x00{"key":"67e55044-10b1-426f-9247-bb680e5fe0c8","url":"/m/caf\xc3\xa9.mov","width":1920,"height":1080,"fps":29.97,"duration":12.5,"num_audio_channel":2,"codec_type":"h264","artist":"A \\"B\\"","title":"T","rotation":-90,"media_type":"Video","supports_hw_decode":false,"has_alpha":true,"date_created":1700000000,"date_modified":1700000001,"date_last_accessed":1700000002}'
put record_reader_fuzz/asset_nulls_and_extra '\x00{"date_last_accessed":3,"extra":{"x":[1,2.5e-3,null,true]},"url":"/a","date_modified":2,"key":"67E5504410B1426F9247BB680E5FE0C8","date_created":1,"fps":null}'
put record_reader_fuzz/reference '\x01{"key":"a1000000-0000-4000-8000-000000000001","asset_uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8","transformation_uuid":"00000000-0000-0000-0000-000000000000"}'
put record_reader_fuzz/snapshot '\x02{"asset_uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8","transformation_uuid":"00000000-0000-0000-0000-000000000000","width":null,"height":null,"url":"/t/a.jpg","state":"Finished","num_tries":3,"date_created":1,"date_modified":2,"date_last_accessed":3}'
put record_reader_fuzz/transformation '\x03{"key":"a1a2a3a4-b1b2-4c1c-9d1d-e1e2e3e4e5e6","effects":[{"uuid":{"string":"x"},"enabled":true,"name":"Blur","render_id":"fx.blur","behavior_description":"","category":"","variables":[{"name":"r","description":"","type":{"Float":{"value":0.25,"default_value":1.0,"min":1.5e-7,"max":100.0}}},{"name":"d","description":"","type":{"Direction":{"direction":-1,"default_direction":16,"available_directions":4294967295}}},{"name":"n","description":"","type":null}]}],"position":29.969999313354492,"width":320,"height":180,"rotation":-90,"insets_top":0.5,"insets_left":0.0,"insets_right":1.5,"insets_bottom":0.1,"flip_mode":"Vertical | Horizontal","alpha_type":"Disabled","use_default_native_rotation":true,"date_created":1,"date_modified":2,"date_last_accessed":3}'
put record_reader_fuzz/not_an_object '\x00[1,2]'

# ---- snapshot requests: width, height and rotation of the media (int32, little-endian), then a Request ----
request() {
    { printf "$2"; encode helper.snapshot.Request helper_snapshot.proto; } >"$seeds/snapshot_request_fuzz/$1"
}
request default_look '\x80\x07\x00\x00\x38\x04\x00\x00\x00\x00\x00\x00' <<'EOF'
input: "/m/a.mov" output: "/t/a.jpg"
EOF
request turned_and_inset '\xd0\x02\x00\x00\x40\x02\x00\x00\x5a\x00\x00\x00' <<'EOF'
input: "/m/a.mov" output: "/t/a.jpg" transformation { width: 640 height: 0 rotation: 270 insets_left: 10 insets_bottom: 3.5
  use_default_native_rotation: true flip_horizontally: true }
EOF
request huge_media '\xff\xff\xff\x7f\x01\x00\x00\x00\x87\xff\xff\xff' <<'EOF'
input: "x" output: "y" transformation { width: 65535 height: 65535 insets_top: -1 insets_right: 1e30 }
EOF

# ---- media files: 8 parameter bytes (see vxapi_media_fuzz.cpp), then the file ----
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
media() {  # media <seed name> <parameter bytes> <ffmpeg arguments...> (the output file comes last)
    local name=$1 params=$2
    shift 2
    ffmpeg -v error -y "$@"
    { printf "$params"; cat "${@: -1}"; } >"$seeds/vxapi_media_fuzz/$name"
}
media png_alpha '\x00\x10\x10\x00\x00\x01\x02\x03' -f lavfi -i "color=c=red@0.5:s=8x6,format=rgba" -frames:v 1 "$work/a.png"
media jpeg_turned '\xff\x20\x08\x03\x01\x00\x00\x01' -f lavfi -i "testsrc=s=16x8" -frames:v 1 "$work/b.jpg"
media gif_flipped '\x00\x08\x08\x06\x03\x02\x04\x00' -f lavfi -i "testsrc=s=8x8:r=2" -frames:v 2 "$work/c.gif"
media h264_sar_late '\x20\x30\x18\x02\x00\x00\x00\x00' -f lavfi -i "testsrc=s=16x16:r=4" -frames:v 3 \
    -vf setsar=64/45 -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$work/d.mp4"
media mpeg2_interlaced '\x08\x20\x20\x01\x02\x01\x00\x00' -f lavfi -i "testsrc=s=32x32:r=25" -frames:v 2 \
    -c:v mpeg2video -flags +ilme+ildct -color_primaries bt709 -color_trc bt709 -colorspace bt709 -f mpegts "$work/e.ts"
media wav_as_audio '\x00\x10\x10\x00\x04\x00\x00\x00' -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=0.05" \
    -c:a pcm_u8 "$work/f.wav"
media wav_with_effects '\x00\x10\x10\x00\x18\x02\x00\x00' -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=0.05" \
    -c:a pcm_u8 "$work/g.wav"
media mjpeg_avi_two_effects '\x04\x10\x10\x00\x58\x00\x01\x01' -f lavfi -i "testsrc=s=16x16:r=2" -frames:v 2 \
    -c:v mjpeg "$work/h.avi"
