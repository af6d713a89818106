#!/usr/bin/python3
"""Judge of the tagging round trip, with mutagen (not part of the product).

Prints an Opus file's comments as KEY=value lines sorted by key (values of
one key in file order), then one line per picture, and writes the first front
cover's bytes to PICTURE-OUT when given, exactly as taglib_tags.cpp does.
Usage: mutagen_tags.py FILE [PICTURE-OUT]. Exit 2 when mutagen cannot read FILE.
"""
import base64
import sys

from mutagen.flac import Picture
from mutagen.oggopus import OggOpus


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: mutagen_tags.py FILE [PICTURE-OUT]")
    try:
        audio = OggOpus(sys.argv[1])
    except Exception as error:  # mutagen has no single error type for a bad file
        print(f"mutagen_tags: cannot read {sys.argv[1]}: {error}", file=sys.stderr)
        sys.exit(2)
    fields, pictures = {}, []
    for key, value in audio.tags or []:
        key = key.upper()
        if key == "METADATA_BLOCK_PICTURE":
            pictures.append(Picture(base64.b64decode(value)))
        else:
            fields.setdefault(key, []).append(value)
    out = sys.stdout.buffer
    for key in sorted(fields):
        for value in fields[key]:
            out.write(f"{key}={value}\n".encode("utf-8"))
    written = False
    for p in pictures:
        out.write(f"PICTURE type={p.type} mime={p.mime} size={p.width}x{p.height} depth={p.depth} "
                  f"bytes={len(p.data)}\n".encode("utf-8"))
        if len(sys.argv) == 3 and not written and p.type == 3:
            with open(sys.argv[2], "wb") as picture_out:
                picture_out.write(p.data)
            written = True


if __name__ == "__main__":
    main()
