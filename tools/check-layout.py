#!/usr/bin/env python3
"""Checks the includes of the source tree against its layout.

  headers   Only platform/ talks to the operating system: every other subsystem (and standins/)
            includes, in angle brackets, nothing but the C++ standard library and the few libraries
            of its field listed below.
  layering  A subsystem includes only itself and the ones below it; standins/ builds on platform/
            and foundation/ and the C interfaces it stands in for; the ICA plug-in also includes
            the interface of the ICA client it plugs into (standins/ica/). Every quoted include names a
            file of the tree, written from the repository root (or a header the build generates
            from the tree's NAME.in beside it).

Usage: check-layout.py [--rule headers|layering|all] [ROOT]
Prints one line per violation ("path:line: what") and exits 1 when there is any.
"""

import argparse
import os
import re
import sys

# The subsystems, lowest first.
SUBSYSTEMS = ["platform", "foundation", "printers", "jobs", "app", "channel_library", "desktop",
              "ica_plugin"]
# What the stand-ins may include besides themselves.
STANDIN_ALLOWED_DIRS = ["platform", "foundation"]
STANDIN_ALLOWED_FILES = ["jobs/renderer/RendererContract.h"]
# The stand-in interfaces a subsystem builds on: the ICA client's virtual-driver interface.
SUBSYSTEM_ALLOWED_STANDINS = {"ica_plugin": ["standins/ica/VirtualDriver.h"]}

# Angle-bracket includes allowed outside platform/: the C++ standard library (with the <cxxx> forms
# of the C library) and the libraries of the field.
STANDARD_HEADERS = set("""
algorithm any array atomic barrier bit bitset charconv chrono codecvt compare complex concepts
condition_variable coroutine deque exception execution expected filesystem format forward_list
fstream functional future initializer_list iomanip ios iosfwd iostream istream iterator latch
limits list locale map memory memory_resource mutex new numbers numeric optional ostream print
queue random ranges ratio regex scoped_allocator semaphore set shared_mutex source_location span
sstream stack stdexcept stop_token streambuf string string_view syncstream system_error thread
tuple type_traits typeindex typeinfo unordered_map unordered_set utility valarray variant vector
version
cassert cctype cerrno cfenv cfloat cinttypes climits clocale cmath csetjmp csignal cstdarg
cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype
""".split())
FIELD_LIBRARIES = [
    re.compile(r"zlib\.h$"),
    re.compile(r"minizip/[\w./-]+$"),
    re.compile(r"libdeflate\.h$"),
    re.compile(r"Q\w*$"),            # Qt classes, for the desktop program
    re.compile(r"Qt\w+/[\w./]+$"),   # Qt modules
]

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def allowed_system_header(name):
    return name in STANDARD_HEADERS or any(p.match(name) for p in FIELD_LIBRARIES)


def area_of(path):
    """The subsystem (or "standins") a path of the tree belongs to, None for the rest."""
    top = path.split("/", 1)[0]
    if top in SUBSYSTEMS or top == "standins":
        return top
    return None


def may_include(area, target):
    top = target.split("/", 1)[0]
    if target in SUBSYSTEM_ALLOWED_STANDINS.get(area, []):
        return True
    if area == "standins":
        return top in STANDIN_ALLOWED_DIRS or top == "standins" or target in STANDIN_ALLOWED_FILES
    if top not in SUBSYSTEMS:
        return False
    return SUBSYSTEMS.index(top) <= SUBSYSTEMS.index(area)


def source_files(root):
    for area in SUBSYSTEMS + ["standins"]:
        base = os.path.join(root, area)
        for folder, dirs, files in os.walk(base):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    full = os.path.join(folder, name)
                    yield os.path.relpath(full, root).replace(os.sep, "/"), full


def check(root, rules):
    problems = []
    for path, full in source_files(root):
        area = area_of(path)
        with open(full, encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                bracket, name = match.groups()
                where = f"{path}:{number}"
                if bracket == "<":
                    if "headers" in rules and area != "platform" and not allowed_system_header(name):
                        problems.append(f"{where}: system header <{name}> outside platform/")
                    continue
                if "layering" not in rules:
                    continue
                if not (os.path.isfile(os.path.join(root, name))
                        or os.path.isfile(os.path.join(root, name + ".in"))):
                    problems.append(f'{where}: "{name}" is not a file of the tree (write includes '
                                    f"from the repository root)")
                elif not may_include(area, name):
                    problems.append(f'{where}: {area}/ must not include "{name}"')
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rule", choices=["headers", "layering", "all"], default="all")
    parser.add_argument("root", nargs="?",
                        default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    args = parser.parse_args()
    rules = {"headers", "layering"} if args.rule == "all" else {args.rule}
    if not os.path.isdir(os.path.join(args.root, "platform")):
        print(f"{args.root}: no platform/ folder: not the root of the tree", file=sys.stderr)
        return 2
    problems = check(args.root, rules)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) break the layout", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
