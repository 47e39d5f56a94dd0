#!/usr/bin/env bash
# Writes the small seed inputs under fuzz/seeds/<target>/ (committed; rerun only to change them).
# Needs protoc and the ffmpeg tool (scripts/install-deps.sh installs both).
set -euo pipefail
cd "$(dirname "$0")"
seeds=seeds
# Inputs kept from fuzzing runs (found-*) stay; every other seed is written anew.
mkdir -p "$seeds"
find "$seeds" -type f ! -name 'found-*' -delete
mkdir -p "$seeds"/{stream_fuzz,proto_client_message_fuzz,proto_response_envelope_fuzz,record_reader_fuzz,snapshot_request_fuzz,vxapi_media_fuzz,connection_packet_reader_fuzz,config_reader_fuzz,snapshot_path_fuzz,database_folder_fuzz}

# Bytes from \x escapes.
put() { printf "$2" >"$seeds/$1"; }
# A little-endian 64-bit packet header for a payload of $1 bytes, as \x escapes.
header() { local n=$1 out="" i; for i in 0 1 2 3 4 5 6 7; do out+=$(printf '\\x%02x' $(((n >> (8 * i)) & 255))); done; printf '%s' "$out"; }
encode() { protoc --encode="$1" -I ../proto "../proto/$2"; }

# ---- stream: byte 0 picks the read chunk, bytes 1 and 2 the failing read (the one reaching that byte)
# and its error (0 none, 1 end of stream, 2 connection reset, 3 broken pipe, 5 timed out, 11 I/O error;
# see failing_stream.hpp), then a handshake and packets ----
put stream_fuzz/offer_then_two_packets "\x03\x00\x00mmver\x01\x00\x07$(header 3)abc$(header 0)"
put stream_fuzz/offer_then_ping "\x00\x00\x00mmver\x01\x00\x00$(header 4)\x0a\x02\x42\x00"
put stream_fuzz/accept_then_short_payload "\x07\x00\x00mmvac\x01\x00\x00$(header 9)abc"
put stream_fuzz/refusal_then_oversized "\x0f\x00\x00mmvna\x02\x05\x00$(header 1048577)"
put stream_fuzz/largest_length_then_eof "\x08\x00\x00mmver\x01\x00\x00$(header 1048576)x"
put stream_fuzz/wrong_word "\x01\x00\x00MMVER\x01\x00\x00"
put stream_fuzz/short_handshake "\x02\x00\x00mmv"
put stream_fuzz/reset_inside_the_word "\x01\x03\x02mmver\x01\x00\x00"
put stream_fuzz/ended_inside_the_version "\x00\x06\x01mmver\x01\x00\x00$(header 0)"
put stream_fuzz/broken_pipe_inside_a_header "\x02\x0b\x03mmver\x01\x00\x00$(header 3)abc"
put stream_fuzz/timed_out_inside_a_payload "\x05\x12\x05mmver\x01\x00\x00$(header 3)abc$(header 8)abcdefgh"
put stream_fuzz/io_error_after_the_last_packet "\x00\x13\x0bmmvac\x01\x00\x00$(header 3)abc"

# ---- settings files ----
put config_reader_fuzz/section "[workspaces]\nlocations = ['/shows/a', \"/shows/b's\", '''C:\\\\Bob's Show''']\n"
put config_reader_fuzz/inline_table "workspaces = { locations = [\"Shows\", \"\\\\u00e9t\\\\u00e9\"] }\nother = 1\n"
put config_reader_fuzz/array_form "# comment \xc3\xa9\n[[workspaces]]\nlocations = []\n"
put config_reader_fuzz/missing_locations "[workspaces]\n"
put config_reader_fuzz/broken_header "[[[\n"
settings() { cat >"$seeds/config_reader_fuzz/$1"; }
settings as_written <<'EOF'
[workspaces]
locations = ['\\?\C:\Shows\Easter', '\\?\D:\Media', '''C:\Bob's Show''', "Shows", "C:\\Quote'"]
EOF
settings dotted_and_quoted_keys <<'EOF'
"workspaces".'locations' = ["a", 'b']
EOF
settings other_keys_and_subtables <<'EOF'
title = "show list"
[workspaces]
extra = 1
locations = ["\u00e9t\u00e9", "\U0001F600", "tab\there", "café"]  # a comment, déjà
[workspaces.more]
x = 1979-05-27T07:32:00Z
EOF
settings multi_line_strings <<'EOF'
[workspaces]
locations = [
  """/multi\
  line""",
  '''lit'eral''',
]
EOF
settings two_array_tables <<'EOF'
[[workspaces]]
locations = ['/a']
[[workspaces]]
locations = ['/b']
EOF
settings array_of_inline_tables <<'EOF'
workspaces = [{ locations = ["x"] }, 3]
EOF
settings empty_array <<'EOF'
workspaces = []
EOF
settings locations_of_other_types <<'EOF'
[workspaces]
locations = [1, 2.5, true, 07:32:00, ["nested"]]
EOF
settings locations_not_an_array <<'EOF'
[workspaces]
locations = "/a"
EOF
settings workspaces_not_a_table <<'EOF'
workspaces = "no"
EOF
settings duplicate_locations <<'EOF'
[workspaces]
locations = []
locations = ['/a']
EOF
settings not_ascii_outside_strings <<'EOF'
[workspaces]
locations = ['/a'] é
EOF
put config_reader_fuzz/crlf_lines "[workspaces]\r\nlocations = ['/a', \"/b\"]\r\n"

# ---- a client's packets: byte 0 picks the read chunk, bytes 1 and 2 the failing read and its error (as
# for stream_fuzz) ----
put connection_packet_reader_fuzz/three_packets "\x02\x00\x00$(header 3)abc$(header 0)$(header 1)z"
put connection_packet_reader_fuzz/oversized_after_one "\x00\x00\x00$(header 1)z$(header 1048577)"
put connection_packet_reader_fuzz/cut_payload "\x05\x00\x00$(header 9)abc"
put connection_packet_reader_fuzz/cut_header "\x01\x00\x00$(header 2)ab\x05\x00\x00"
put connection_packet_reader_fuzz/reset_inside_a_header "\x03\x04\x02$(header 3)abc"
put connection_packet_reader_fuzz/ended_inside_a_payload "\x00\x0a\x01$(header 3)abc$(header 1)z"
put connection_packet_reader_fuzz/timed_out_between_packets "\x10\x0b\x05$(header 3)abc$(header 1)z"
put connection_packet_reader_fuzz/io_error_at_the_end "\x07\x14\x0b$(header 3)abc$(header 1)z"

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

# ---- database folders: records [kind][length, 2 bytes LE][bytes]: kind 0 a MANIFEST edit, 1 a write-ahead
# log's batch, 2 raw bytes after the MANIFEST's framed edits (see database_folder_fuzz.cpp) ----
# One record of $1 with the body $2 (\x escapes), as \x escapes.
rec() { local n; n=$(printf "$2" | wc -c); printf '\\x%02x\\x%02x\\x%02x%s' "$1" $((n & 255)) $((n >> 8)) "$2"; }
# A table file added at level $1 with number $2 and largest sequence $3 (one byte each), in the newest form.
table() { printf '\\x67\\x%02x\\x%02x\\x80\\x20\\x04key1\\x04key9\\x01\\x%02x\\x02\\x01z\\x01' "$1" "$2" "$3"; }
start='\x01\x1aleveldb.BytewiseComparator\x02\x05\x03\x0f\x04\x14'"$(table 0 8 20)"
put database_folder_fuzz/flush_edit_torn "$(rec 0 "$start")$(rec 0 '\x02\x0a\x03\x10\x04\x28'"$(table 0 13 40)")$(rec 2 '\x11\x22\x33\x44\xf0\x00\x01partial')$(rec 1 '\x29\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x01\x03key\x01v')"
put database_folder_fuzz/moved_and_deleted "$(rec 0 "$start")$(rec 0 '\x06\x00\x08'"$(table 1 8 20)"'\x0a\x05\x09\x00\xc8\x01\x00\xcb\x01\x00\xac\x02\x02\x81\x40\x03abc')$(rec 1 '\x15\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00')"
put database_folder_fuzz/other_column_family "$(rec 0 "$start")$(rec 0 '\x02\x07\xc8\x01\x01')"
# An edit over two blocks: an ignorable field of 33000 bytes.
put database_folder_fuzz/edit_over_two_blocks "$(rec 0 "$start")$(rec 0 '\x02\x0a\x81\x40\xe8\x81\x02'"$(head -c 33000 /dev/zero | tr '\0' z)")"
put database_folder_fuzz/no_write_in_the_logs "$(rec 0 "$start")$(rec 0 '\x03\x12\x04\x14')$(rec 1 '\x01')"
# Folders, after 'F': the state of the run (7: two bursts flushed; 6: the second one in its log;
# 13: restarted, the third burst flushed by the recovery; 19: compacted, the last burst in its log;
# 21: started again, its MANIFEST naming the compaction's output only),
# the MANIFEST's damage (0 none, 1 cut, 2 cut before a record, 3 a header zeroed, 4 the last
# record's length past the end, 5 a byte flipped) and its place (2 bytes: the record, or the byte),
# then one byte per file of the run, in the order of their names (000004.log 000008.log 000009.sst
# 000010.log 000011.sst 000014.log 000018.sst 000019.log 000023.log 000025.sst, then those of the
# last start): 0 as the state has
# it, 1 removed, 2 + 4n as state n has it, 3 + 4n cut to n/64 of it.
put database_folder_fuzz/folder_healthy 'F\x13\x00\x00\x00'
put database_folder_fuzz/folder_cut_before_flush_edit 'F\x07\x02\x05\x00'
put database_folder_fuzz/folder_cut_before_flush_edit_log_back 'F\x07\x02\x05\x00\x00\x1a'
put database_folder_fuzz/folder_flush_edit_header_zeroed 'F\x07\x03\x05\x00'
put database_folder_fuzz/folder_flush_edit_length_past_end 'F\x07\x04\x05\x00'
put database_folder_fuzz/folder_table_written_edit_not 'F\x06\x00\x00\x00\x00\x00\x00\x00\x1e'
put database_folder_fuzz/folder_compaction_inputs_left 'F\x13\x00\x00\x00\x00\x00\x32\x00\x32'
put database_folder_fuzz/folder_recovery_edit_cut_empty_log 'F\x0d\x02\x03\x00\x00\x00\x00\x00\x00\x26'
# The tables the compaction read, as state 16 has them, put back beside a later start's MANIFEST.
put database_folder_fuzz/folder_compaction_inputs_left_after_a_start 'F\x15\x00\x00\x00\x00\x00\x42\x00\x42\x00\x42'
# Table files, after 'T': no footer, and a footer whose index runs past the end.
put database_folder_fuzz/table_without_footer 'Tnot a table'
put database_folder_fuzz/table_index_past_the_end 'T\x01\x00\x10\x40\x7f'"$(printf '\\x00%.0s' {1..36})"'\x05\x00\x00\x00\xf7\xcf\xf4\x85\xb7\x41\xe2\x88'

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

# ---- whole requests: 48 bytes of request and media shape (see snapshot_path_fuzz.cpp), then the body ----
byte() { printf '\\x%02x' $(($1 & 255)); }
i32() { local out="" i; for i in 0 1 2 3; do out+=$(byte $(($1 >> (8 * i)))); done; printf '%s' "$out"; }
# snapshot_path <name> <kind> <extension> <output> <flags> <box w> <box h> <rotation> <position> <left> <top>
#   <right> <bottom> <alpha> <effects> <media w> <media h> <format> <detail> <frames> <aspect num> <aspect den>
#   [body file]; floats are given by their bits.
snapshot_path() {
    local name=$1 head="" v
    shift
    for v in "${@:1:6}"; do head+=$(byte "$v"); done
    for v in "${@:7:7}"; do head+=$(i32 "$v"); done
    for v in "${@:14:6}"; do head+=$(byte "$v"); done
    for v in "${@:20:2}"; do head+=$(i32 "$v"); done
    { printf "$head"; if [[ -n ${22:-} ]]; then cat "${22}"; else printf 'Y\x80\x10\xeb'; fi; } >"$seeds/snapshot_path_fuzz/$name"
}
half=0x3f000000 one_and_half=0x3fc00000 two=0x40000000 three=0x40400000 ten=0x41200000 minus_one=0xbf800000
nan=0x7fc00000 inf=0x7f800000 huge=0x7149f2ca
#             name                 kind ext out flags  w   h  rot  pos  left top right bottom alpha fx mw mh fmt det fr  aspect
snapshot_path y4m_default_look       0  0   0   0      0   0   0   0    0    0   0     0      0    0  15 15 0   0   0   0 0
snapshot_path y4m_422_turned_inset   0  0   1   3     64  48  90 $half $two $three 0   $one_and_half 2 0 31 19 4 5 1 64 45
snapshot_path y4m_444alpha_flipped   0  8   4   7     33  17 -90 $minus_one 0 $half $ten 0 1 0 16 8 6 8 2 0 0
snapshot_path y4m_mono16_native      0  0   3   9     40  40 270  0    $nan 0  $inf  0      7    0  8 12 9 0   0   1 1
snapshot_path y4m_411_effects        0  0   0   1     24  24  45  $ten 0    0   0     0      2  255 19 7 7 0   0   3 2
snapshot_path pgm_16_bit             1  1   0   1     16 220   0   0    0    0   0     0      1    0 15 15 0 130 0   0 0
snapshot_path ppm_missing_folder     1  1   2   1     16  16 180   0    0    0   0     0      1    0  9  9 1   0  0   0 0
snapshot_path ppm_into_folder        1  1   5   5     16  16   0   0    0    0   0     0      2    0  5  5 1   0 0   0 0
snapshot_path pbm_bits               1  1   0   1     32   8   0   0    0 $huge  0  $huge    1    0 20  3 2   0  0   0 0
snapshot_path box_too_wide           0  0   0   1    242 1    0   0    0    0   0     0      1    0 15 15 0   0   0   0 0
snapshot_path box_wraps_negative     0  0   0   1    255 16   0   0    0    0   0     0      1    0 15 15 0   0   0   0 0
snapshot_path box_without_pixels     0  0   0   1      0 16   0   0    0    0   0     0      1    0 15 15 0   0   0   0 0
snapshot_path audio_by_name          0  5   0   0      0   0   0   0    0    0   0     0      0    0 15 15 0   0   0   0 0
snapshot_path not_media              2  2   0   0      0   0   0   0    0    0   0     0      0    0  0  0 0   0   0   0 0
ffmpeg -v error -y -f lavfi -i "color=c=blue@0.5:s=12x10,format=rgba" -frames:v 1 "$work/p.png"
snapshot_path png_alpha_premultiplied 2 4   0   1     24  20   0   0    $half 0  0     0      2    0  0  0 0   0   0   0 0 "$work/p.png"
ffmpeg -v error -y -f lavfi -i "testsrc=s=32x16:r=4" -frames:v 2 -vf setsar=3/2 \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$work/r.mp4"
snapshot_path h264_non_square_pixels 2  2   1   9     64  64   0 $half $one_and_half 0 0 0   1    0  0  0 0   0   0   0 0 "$work/r.mp4"
ffmpeg -v error -y -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=0.05" -c:a pcm_u8 "$work/s.wav"
snapshot_path wav_named_as_video     2  2   0   1     16  16   0   0    0    0   0     0      1    0  0  0 0   0   0   0 0 "$work/s.wav"
