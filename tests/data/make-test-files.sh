#!/bin/sh
# Makes the small Ogg files and images the plug-in's and stand-ins' tests read. Run from anywhere;
# the files land beside this script. Needs opus-tools, sox, oggz-tools, ffmpeg,
# python3 and python3-mutagen (Debian: apt-get install opus-tools sox
# oggz-tools ffmpeg python3 python3-mutagen).
# Also here, copied unchanged from other projects' public test suites (not
# made by this script): correctness_gain_silent_output.opus and example.opus
# (Opus), multiplex.ogg (Theora and Vorbis, no Opus).
# Re-running gives files with the same facts (the Vorbis serial number is
# random, encoder versions show in the vendor texts); the tests check facts
# the tools promise (channels, comments, streams), not exact bytes.
set -eu
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Source audio: sine tones at 48000 Hz, 16-bit.
sox -n -r 48000 -b 16 -c 1 "$work/mono.wav" synth 1.0 sine 440 gain -6
sox -n -r 48000 -b 16 -c 2 "$work/stereo.wav" synth 1.5 sine 440 sine 660 gain -6
sox -n -r 48000 -b 16 -c 6 "$work/six.wav" synth 1.0 sine 220 sine 330 sine 440 sine 550 sine 660 sine 770 gain -6

# mono.opus: 1 s mono, 16 kbit/s, two comments.
opusenc --quiet --serial 1001 --bitrate 16 --comment TITLE=Mono --comment ARTIST=Tester \
    "$work/mono.wav" mono.opus

# stereo.opus: 1.5 s stereo, 24 kbit/s, 10 ms frames, pages of at most 100 ms
# (many pages, several packets on each).
opusenc --quiet --serial 1002 --bitrate 24 --framesize 10 --max-delay 100 --comment TITLE=Stereo \
    "$work/stereo.wav" stereo.opus

# surround.opus: 1 s of 6 channels; opusenc uses channel-mapping family 1
# (at lower rates it would downmix to stereo).
opusenc --quiet --serial 1003 --bitrate 96 --comment TITLE=Surround "$work/six.wav" surround.opus

# bigtags.opus: two 66000-byte comments, so OpusTags spans three pages.
big=$(head -c 66000 /dev/zero | tr '\0' 'a')
opusenc --quiet --serial 1004 --bitrate 16 --comment "DESCRIPTION=$big" --comment "LYRICS=$big" \
    "$work/mono.wav" bigtags.opus

# picture.opus: a 2x2 PNG attached as the front cover (METADATA_BLOCK_PICTURE).
python3 - "$work/cover.png" <<'PY'
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
rows = b"".join(b"\x00" + b"\xff\x00\x00" * 2 for _ in range(2))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
open(sys.argv[1], "wb").write(png)
PY
opusenc --quiet --serial 1005 --bitrate 16 --comment TITLE=Picture --picture "3||Cover||$work/cover.png" \
    "$work/mono.wav" picture.opus

# back-cover.opus: the same PNG attached as a back cover only (picture type 4).
opusenc --quiet --serial 1009 --bitrate 16 --comment TITLE=Back --picture "4||Back||$work/cover.png" \
    "$work/mono.wav" back-cover.opus

# multiplexed.opus: a Vorbis stream merged with a mono Opus stream of 100 ms
# pages by oggz-merge, then its pages re-ordered whole (CRCs stay valid): the
# beginning-of-stream pages first, Opus before Vorbis, then one page of each
# stream in turn, so Vorbis pages lie between Opus pages from the headers on.
# vorbis-first.opus: the same with the Vorbis stream announced first.
sox "$work/mono.wav" -C 10 "$work/vorbis.ogg"
opusenc --quiet --serial 1006 --bitrate 16 --max-delay 100 --comment TITLE=Muxed \
    "$work/mono.wav" "$work/short-pages.opus"
oggz-merge -o "$work/merged.ogg" "$work/vorbis.ogg" "$work/short-pages.opus"
python3 - "$work/merged.ogg" multiplexed.opus vorbis-first.opus <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
pages, at = [], 0
while at < len(data):
    segments = data[at + 26]
    end = at + 27 + segments + sum(data[at + 27:at + 27 + segments])
    pages.append(data[at:end])
    at = end
serial = lambda page: struct.unpack("<I", page[14:18])[0]
opus = [p for p in pages if serial(p) == 1006]
other = [p for p in pages if serial(p) != 1006]
rest = []
for i in range(max(len(opus), len(other))):
    rest += opus[i + 1:i + 2] + other[i + 1:i + 2]
open(sys.argv[2], "wb").write(b"".join([opus[0], other[0]] + rest))
open(sys.argv[3], "wb").write(b"".join([other[0], opus[0]] + rest))
PY

# theora-vorbis-opus.opus: multiplex.ogg (Theora and Vorbis) and mono.opus
# merged by oggz-merge: three streams, the Opus one announced second, the
# others' header pages after its audio.
oggz-merge -o theora-vorbis-opus.opus multiplex.ogg mono.opus

# vorbis.ogg: a Vorbis-only file.
cp "$work/vorbis.ogg" vorbis.ogg

# chained.opus: stereo.opus followed by mono.opus (a chain of two links).
cat stereo.opus mono.opus > chained.opus

# truncated.opus: stereo.opus cut in the middle of its audio pages.
head -c 3000 stereo.opus > truncated.opus

# headers-cut.opus: bigtags.opus cut inside its OpusTags pages.
head -c 70000 bigtags.opus > headers-cut.opus

# garbage.opus: 1000 bytes that hold no Ogg capture pattern, then mono.opus.
head -c 1000 /dev/zero | tr '\0' 'G' > garbage.opus
cat mono.opus >> garbage.opus

# id3.opus: stereo.opus as other taggers leave it, with an ID3v2 tag in front
# and an ID3v1 tag (128 bytes from "TAG") at its end; ape.opus: mono.opus
# with an APEv2 tag at its end. Players skip such bytes; their texts hold
# 'O', where a reader of pages looks twice. (Not "OggS": a false capture
# claims a page longer than these small files, and libogg waits for its end.)
# Debian's python3 carries mutagen (python3-mutagen).
cp stereo.opus id3.opus
cp mono.opus ape.opus
/usr/bin/python3 - id3.opus ape.opus <<'PY'
import sys
from mutagen.apev2 import APEv2
from mutagen.id3 import ID3, COMM, TIT2
tag = ID3()
tag.add(TIT2(encoding=3, text="Ogg Opus Oddities"))
tag.add(COMM(encoding=3, lang="eng", desc="", text="Of Ogg Opus pages"))
tag.save(sys.argv[1], v1=2, padding=lambda info: 0)
ape = APEv2()
ape["Title"] = "Ogg Opus Oddities"
ape.save(sys.argv[2])
PY

# not-ogg.flac: a tenth of a second of FLAC, a stream that is not Ogg at all.
sox -n -r 8000 -b 16 -c 1 not-ogg.flac synth 0.1 sine 440
# not-opus.wav: a hundredth of a second of WAV, another file that is no Opus.
sox -n -r 8000 -b 16 -c 1 not-opus.wav synth 0.01 sine 440

# image-16x8.{png,jpg,bmp,gif}: one 16x8 test picture in each format the image
# library reads; broken.png: the PNG cut inside its pixel data.
for ext in png jpg bmp gif; do
    ffmpeg -v error -y -f lavfi -i testsrc=size=16x8 -frames:v 1 "image-16x8.$ext"
done
head -c 60 image-16x8.png > broken.png
# image-16x8-rgba.png: the same picture with an alpha channel (32 bits a
# pixel, where image-16x8.png has 24).
ffmpeg -v error -y -f lavfi -i testsrc=size=16x8 -frames:v 1 -pix_fmt rgba image-16x8-rgba.png
# PNGs of other layouts, made by netpbm's pnmtopng from that picture (the
# 5x3 ones from its top left corner, where Adam7 leaves some passes empty):
# interlaced 8-bit RGB, 16-bit RGB, grey with alpha, 1-bit grey and a 2-bit
# palette; a 16x8 8-bit palette, and 16-bit grey with alpha, not interlaced.
pngtopam image-16x8.png > "$work/16x8.ppm"
pamcut -width 5 -height 3 "$work/16x8.ppm" > "$work/5x3.ppm"
ppmtopgm "$work/5x3.ppm" > "$work/5x3.pgm"
pamcut -left 3 -top 2 -width 5 -height 3 "$work/16x8.ppm" | ppmtopgm > "$work/5x3-alpha.pgm"
ppmtopgm "$work/16x8.ppm" | pamdepth 65535 > "$work/16x8-16bit.pgm"
pamflip -lr "$work/16x8-16bit.pgm" > "$work/16x8-16bit-alpha.pgm"
pnmtopng -force -interlace "$work/5x3.ppm" > image-5x3-interlaced.png
pamdepth 65535 "$work/16x8.ppm" | pnmtopng -force -interlace > image-16x8-16bit-interlaced.png
pnmtopng -force -interlace -alpha="$work/5x3-alpha.pgm" "$work/5x3.pgm" > image-5x3-grey-alpha-interlaced.png
pamditherbw "$work/5x3.pgm" | pamtopnm | pnmtopng -interlace > image-5x3-1bit-interlaced.png
pnmtopng -interlace "$work/5x3.ppm" > image-5x3-palette-interlaced.png
pnmtopng "$work/16x8.ppm" > image-16x8-palette.png
pnmtopng -force -alpha="$work/16x8-16bit-alpha.pgm" "$work/16x8-16bit.pgm" > image-16x8-16bit-grey-alpha.png

# tagged.opus: 1.5 s stereo with common tags and a 32x24 JPEG front cover,
# the sample the main command shows.
ffmpeg -v error -y -f lavfi -i testsrc=size=32x24 -frames:v 1 "$work/cover.jpg"
opusenc --quiet --serial 1007 --bitrate 24 --title "Sine Duet" --artist "The Oscillators" \
    --album "Test Tones" --genre Electronic --date 2019 --tracknumber 3 \
    --comment "ALBUMARTIST=Various" --comment "COMMENT=A and E, together" \
    --picture "3||Cover||$work/cover.jpg" "$work/stereo.wav" tagged.opus

# long.opus: 12 s of mono at 6 kbit/s, long enough for the host to show a
# decode's progress.
sox -n -r 48000 -b 16 -c 1 "$work/long.wav" synth 12.0 sine 330 gain -6
opusenc --quiet --serial 1008 --bitrate 6 --comment TITLE=Long "$work/long.wav" long.opus

# empty-start-page.opus: mono.wav as Opus with two comments, and right after
# its start page an empty start page (no packet) of another stream, written
# by mutagen. opusfile and opusdec play it and read its comments; the
# plug-in's comment-header editor refuses such headers, so the plug-in opens
# it without tags and cannot change them.
opusenc --quiet --serial 1010 --bitrate 16 --comment TITLE=Unread --comment ARTIST=Tester \
    "$work/mono.wav" "$work/one-stream.opus"
/usr/bin/python3 - "$work/one-stream.opus" empty-start-page.opus <<'PY'
import sys
from mutagen.ogg import OggPage
data = open(sys.argv[1], "rb").read()
first = 27 + data[26] + sum(data[27:27 + data[26]])
empty = OggPage()
empty.serial, empty.sequence, empty.position, empty.first = 1011, 0, 0, True
open(sys.argv[2], "wb").write(data[:first] + empty.write() + data[first:])
PY
