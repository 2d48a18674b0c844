#!/usr/bin/env python3
"""Fails when a file below src/ includes a header of a higher layer.

Both include forms are read: a quoted one is found beside the includer or below src/, an
angle-bracket one below src/ (anything else is a system header); ".." in a path is folded first.

Every folder of src/ is one layer, in the order of LAYERS (lowest first); a file may include
headers of its own layer and of the layers before it. Files directly in src/ (the program) are
the top layer. A folder that has no place in the order fails too, so a new folder states its
place. Usage: check_layers.py [SRC_DIR]
"""
import os
import pathlib
import re
import sys

LAYERS = [
    "platform/base",
    "platform/runtime",
    "platform/s3",
    "platform/awsconfig",
    "platform/update",
    "platform/shell",
    "decode",  # the image decoder program: of ours only the runner's limits (platform/base)
    "core",
    "model",
    "storage",
    "security",
    "credentials",
    "profiles",
    "kdf",  # the key derivation's helper program
    "aws",
    "transfers",
    "commands",
    "",  # the program: files directly in src/
]

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*(?:"([^"]+)"|<([^>]+)>)', re.M)
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".inc"}


def layer_of(rel_dir: str):
    """The layer of a folder path relative to src/ ("" for src/ itself); None when it has none."""
    best = None
    for name in LAYERS:
        if name == "":
            if rel_dir == "":
                best = best if best is not None else name
        elif rel_dir == name or rel_dir.startswith(name + "/"):
            if best is None or len(name) > len(best):
                best = name
    return best


def resolve(src: pathlib.Path, here: pathlib.Path, target: str, quoted: bool):
    """The included file's path relative to src/, as the compiler finds it: a quoted include
    beside the includer first, then below src/ (the one include folder); None for a header that
    is not below src/. ".." and "." are folded, so "../commands/state.hpp" is commands/state.hpp."""
    candidates = ([here / target] if quoted else []) + [src / target]
    root = os.path.normpath(src)
    for candidate in candidates:
        full = os.path.normpath(candidate)
        if os.path.isfile(full) and (full + os.sep).startswith(root + os.sep):
            return pathlib.PurePosixPath(pathlib.Path(os.path.relpath(full, root)).as_posix())
    if quoted:
        # A quoted header that is found nowhere is still placed by its path below src/.
        return pathlib.PurePosixPath(pathlib.Path(os.path.relpath(os.path.normpath(src / target), root)).as_posix())
    return None


def problems(src: pathlib.Path):
    rank = {name: i for i, name in enumerate(LAYERS)}
    out = []
    for path in sorted(p for p in src.rglob("*") if p.suffix in SOURCE_SUFFIXES and p.is_file()):
        rel = path.relative_to(src)
        own = layer_of(rel.parent.as_posix() if rel.parent != pathlib.Path(".") else "")
        if own is None:
            out.append(f"{rel}: its folder has no place in the layer order")
            continue
        text = path.read_text(errors="replace")
        for m in INCLUDE.finditer(text):
            quoted = m.group(1) is not None
            target = m.group(1) if quoted else m.group(2)
            target_rel = resolve(src, path.parent, target, quoted)
            if target_rel is None:
                continue  # a system or library header
            parent = target_rel.parent.as_posix()
            theirs = layer_of("" if parent == "." else parent)
            line = text.count("\n", 0, m.start()) + 1
            spelled = f'"{target}"' if quoted else f"<{target}>"
            if theirs is None:
                out.append(f"{rel}:{line}: includes {spelled}, which lies in no layer")
            elif rank[theirs] > rank[own]:
                shown = theirs or "the program (src/)"
                out.append(f"{rel}:{line}: includes {spelled} of {shown}, above {own or 'the program'}")
    return out


def main(argv):
    src = pathlib.Path(argv[1] if len(argv) > 1 else pathlib.Path(__file__).resolve().parents[2] / "src")
    found = problems(src)
    for p in found:
        print(p)
    if found:
        print(f"{len(found)} include(s) against the layer order (lowest first): "
              + " < ".join(n or "program" for n in LAYERS))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
