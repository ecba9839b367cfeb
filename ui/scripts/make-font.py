#!/usr/bin/python3
"""Cuts the interface font down to the characters the interface shows.

Takes the Simplified Chinese face of Debian's Noto Sans CJK collection (package fonts-noto-cjk),
keeps printable ASCII plus every character of the two dictionaries, and writes one WOFF2 file per
weight the style sheet uses. Needs python3-fonttools and python3-brotli. Run it again whenever a
dictionary gains characters: a unit test checks that the kept characters cover both dictionaries.
"""
import json
import pathlib
import subprocess
import sys

UI = pathlib.Path(__file__).resolve().parent.parent
SOURCE_DIR = pathlib.Path("/usr/share/fonts/opentype/noto")
FACE_INDEX = 2  # "Noto Sans CJK SC" inside the collection
WEIGHTS = {"regular": "NotoSansCJK-Regular.ttc", "bold": "NotoSansCJK-Bold.ttc"}
OUT_DIR = UI / "src" / "assets" / "fonts"
# Typographic marks the interface uses outside the dictionaries (separators, arrows, quotes).
EXTRA = "·…—–‘’“”«»•×©®™←→↑↓"


def texts(value):
    if isinstance(value, dict):
        for item in value.values():
            yield from texts(item)
    else:
        yield value


def characters():
    chars = {chr(c) for c in range(0x20, 0x7F)}
    chars.update(EXTRA)
    for name in ("en.json", "zh.json"):
        data = json.loads((UI / "src" / "i18n" / "locales" / name).read_text(encoding="utf-8"))
        for text in texts(data):
            chars.update(text)
    chars.discard("\n")
    return "".join(sorted(chars))


def main():
    OUT_DIR.mkdir(parents=True, exist_ok=True)
    # The list stays beside the fonts: a unit test checks that it covers both dictionaries.
    text_file = OUT_DIR / "characters.txt"
    text_file.write_text(characters() + "\n", encoding="utf-8")
    for weight, source in WEIGHTS.items():
        out = OUT_DIR / f"noto-sans-sc-ui-{weight}.woff2"
        subprocess.run(
            [sys.executable, "-m", "fontTools.subset", str(SOURCE_DIR / source),
             f"--font-number={FACE_INDEX}", f"--text-file={text_file}", "--flavor=woff2",
             "--layout-features=*", "--no-hinting", "--desubroutinize",
             "--name-IDs=*", "--name-languages=*", f"--output-file={out}"],
            check=True, timeout=300)
        print(f"{out.relative_to(UI)}: {out.stat().st_size} bytes")


if __name__ == "__main__":
    main()
