#!/usr/bin/env python3
"""Checks that every dependency among the layers under src/ points down.

Each folder src/<layer>/ is one layer and one library, corlan_<layer>. A file
of a layer may include only headers of its own layer and of the layers that
LAYERS lists for it; a library may link only the libraries of those layers.
Both are read from the sources: every #include "..." (and every <...> that
names a file under src/) of src/, and every target_link_libraries in the
CMakeLists.txt files of src/. Links are checked edge by edge, as written;
what a PUBLIC link hands on is checked where it is included.

The devcloud (tools/devcloud/, the local stand-in for the cloud side) has a
table of its own: DEVCLOUD_FILES puts each of its files (by name, without
the extension) in one of the layers of DEVCLOUD_LAYERS, and every quoted
include of a devcloud file must point to its own layer or one below. Of
src/ it may include only the headers of the libraries that need no other
(DEVCLOUD_AGENT_HEADERS), and link only those of the agent's libraries.

    scripts/check-layers.py [--root DIR]

DIR is the project (default: the one holding this script). Exit status 0 when
every edge is allowed, 1 with one line per offending edge
("file:line: layer X may not include layer Y ..."), 2 on a bad table.

It also checks that each subsystem's state is its own: the structs defined in
a layer's *_state.h headers and the part accessors declared there (an inline
function returning a reference, such as tunnel_part()) may be named only by
that layer's files and by the layers in STATE_ASSEMBLERS, which put the parts
together ("file:line: layer X names Y, state of layer Z (header)"). The
tests keep to it too: a file of tests/<layer>/ names only that layer's state
("file:line: test of layer X names Y, ..."); tests/app, tests/common and
tests/e2e assemble and name any; the test folders of no layer name none;
and a layer's test links no library of the entry layer, not even through
its helpers ("tests/CMakeLists.txt:line: test T of layer X links corlan_app,
of the entry layer (through ...)").
"""
import argparse
import os
import re
import sys

# The allowed edges: layer -> the layers it may use. Anything not listed is
# forbidden, upward and sideways alike; "*" allows every layer.
LAYERS = {
    "base": [],
    "wire": ["base"],
    "outbound": ["base"],
    "diagnostics": ["base"],
    "provisioning": ["base", "wire", "outbound", "diagnostics"],
    "tunnel": ["base", "wire", "outbound", "diagnostics"],
    "forwarding": ["base", "wire", "outbound", "diagnostics", "tunnel"],
    "app": ["*"],
}

# Libraries whose names do not follow corlan_<layer>: name -> layer.
LIBRARY_LAYERS = {"corlan_kernel_queue": "base", "corlan_websocket_mask": "wire", "corlan_tunnel_codec": "wire"}

# Libraries that wrap code from outside the layers (corlan_libev, the
# system's libev, and corlan_libev_pass, the pass over it in libev/): any
# layer may link them.
OUTSIDE_LAYERS = {"corlan_libev", "corlan_libev_pass"}

# The commands in src/ that define a library: the first argument is its name.
LIBRARY_COMMANDS = ("add_library", "corlan_subsystem")

# src/ follows the table. Set to False only while the layers are being
# rearranged: the check of the project's own src/ then prints what it finds
# and passes; a tree named with --root is always checked in full.
ENFORCE_ON_SOURCE_TREE = True

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


# ---- the devcloud (tools/devcloud/) ------------------------------------------

DEVCLOUD = os.path.join("tools", "devcloud")

# The devcloud's layers: layer -> the layers it may use ("*": every layer).
DEVCLOUD_LAYERS = {
    "base": [],                      # log, configuration, options, certificates, files, hex
    "http": ["base"],                # the HTTP exchanges of every vhost
    "edge": ["base"],                # the TLS edge and its frame unmasking
    "state": ["base", "http", "edge"],  # the records: the app and the tunnel proxy's rooms' state
    "tunnel": ["base", "http", "edge", "state"],  # the tunnel proxy's rooms
    "roles": ["base", "http", "edge", "state", "tunnel"],  # the service and control vhosts' answers
    "main": ["*"],
}

# Each file of tools/devcloud/ (name without extension) -> its layer.
DEVCLOUD_FILES = {
    "log": "base", "config": "base", "options": "base", "certs": "base", "ready_file": "base",
    "registry": "base", "socket_port": "base", "hex": "base",
    "http_exchange": "http",
    "frame_unmask": "edge", "tls_edge": "edge", "tls_edge_conn": "edge",
    "tunnel_state": "state", "devcloud": "state",
    "tunnel_session": "tunnel", "tunnel_upgrade": "tunnel", "agent_writer": "tunnel", "agent_receive": "tunnel",
    "public_side": "tunnel", "public_ports": "tunnel", "probes": "tunnel", "message_log": "tunnel",
    "service": "roles", "control": "roles", "tunnel_control": "roles",
    "main": "main",
}

# The headers of src/ the devcloud may include: those of the libraries that
# need no other library -> that library (which it may link).
DEVCLOUD_AGENT_HEADERS = {
    "base/kernel_queue.h": "corlan_kernel_queue",
    "wire/websocket_mask.h": "corlan_websocket_mask",
    "wire/tunnel_codec.h": "corlan_tunnel_codec",
}


def allowed(layer, used):
    return used == layer or "*" in LAYERS[layer] or used in LAYERS[layer]


def layer_table_problems(table, table_name, placed, placed_name):
    """A table's own faults: unknown layers named, a layer naming itself,
    cycles, and entries of placed (name -> layer) put in no layer."""
    problems = []
    for layer, uses in table.items():
        for used in uses:
            if used != "*" and used not in table:
                problems.append(f"{table_name}: layer {layer} uses {used}, which is no layer")
            if used == layer:
                problems.append(f"{table_name}: layer {layer} names itself")
    for layer in table:
        path = cycle_from(table, layer, [layer])
        if path:
            problems.append(f"{table_name}: the layers form a cycle: " + " -> ".join(path))
            break
    for name, layer in placed.items():
        if layer not in table:
            problems.append(f"{placed_name}: {name} is put in {layer}, which is no layer")
    return problems


def table_problems():
    """The agent's table's own faults."""
    return layer_table_problems(LAYERS, "LAYERS", LIBRARY_LAYERS, "LIBRARY_LAYERS")


def cycle_from(table, layer, path):
    """A path of explicit edges (not "*") of table that leads from path[0]
    back to it."""
    for used in table.get(layer, []):
        if used == "*" or used not in table or used == layer:
            continue
        if used == path[0]:
            return path + [used]
        if used not in path:
            found = cycle_from(table, used, path + [used])
            if found:
                return found
    return None


def layer_of(src, path):
    """The layer folder that holds path (a file under src), or None."""
    relative = os.path.relpath(path, src)
    first = relative.split(os.sep)[0]
    if first.startswith("..") or first == relative:
        return None
    return first


def included_file(src, including, quoted, name):
    """The file under src that an include names, as the compiler finds it:
    quoted names next to the including file first, then from src/ (the
    libraries' include folder). None for a header from outside src/."""
    candidates = [os.path.join(src, name)]
    if quoted:
        candidates.insert(0, os.path.join(os.path.dirname(including), name))
    for candidate in candidates:
        if os.path.isfile(candidate):
            return os.path.normpath(candidate)
    # A header that is not there (yet): its first folder still names a layer.
    first = name.split("/")[0]
    if "/" in name and first in LAYERS:
        return os.path.normpath(os.path.join(src, name))
    return None


def includes_of(path):
    """(line number, quoted, name) of every #include of a source file."""
    with open(path, encoding="utf-8", errors="replace") as lines:
        for number, line in enumerate(lines, 1):
            match = INCLUDE.match(line)
            if match:
                yield number, match.group(1) == '"', match.group(2)


def source_files(src):
    for folder, subfolders, names in os.walk(src):
        subfolders.sort()
        for name in sorted(names):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(folder, name)


def check_includes(root, src):
    problems = []
    reported_folders = set()
    for path in source_files(src):
        shown = os.path.relpath(path, root)
        layer = layer_of(src, path)
        if layer is None:
            problems.append(f"{shown}:1: a source file directly in src/ belongs to no layer")
            continue
        if layer not in LAYERS:
            if layer not in reported_folders:
                reported_folders.add(layer)
                problems.append(f"{shown}:1: folder src/{layer} is no layer of the table in scripts/check-layers.py")
            continue
        for number, quoted, name in includes_of(path):
            target = included_file(src, path, quoted, name)
            if target is None:
                continue
            used = layer_of(src, target)
            if used is None:
                continue  # a header directly in src/: no layer's
            if used not in LAYERS:
                problems.append(f"{shown}:{number}: layer {layer} includes \"{name}\" "
                                f"from src/{used}, which is no layer")
            elif not allowed(layer, used):
                problems.append(f"{shown}:{number}: layer {layer} may not include layer {used} (\"{name}\")")
    return problems


def cmake_commands(path):
    """(command, arguments, line) of each command in a CMakeLists.txt."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    # Comments out, line numbers kept (no "#" inside quoted arguments here).
    text = re.sub(r"#\[(=*)\[.*?\]\1\]", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    text = re.sub(r"#[^\n]*", "", text)
    commands = []
    for match in re.finditer(r"\b([A-Za-z_][A-Za-z0-9_]*)\s*\(", text):
        depth, end = 1, match.end()
        while end < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[end], 0)
            end += 1
        arguments = text[match.end():end - 1].split()
        line = text.count("\n", 0, match.start()) + 1
        commands.append((match.group(1).lower(), arguments, line))
    return commands


def library_layer(name):
    if name in LIBRARY_LAYERS:
        return LIBRARY_LAYERS[name]
    if name.startswith("corlan_") and name[len("corlan_"):] in LAYERS:
        return name[len("corlan_"):]
    return None


LINK_KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "LINK_PUBLIC", "LINK_PRIVATE", "LINK_INTERFACE_LIBRARIES",
                 "debug", "optimized", "general"}


def check_links(root, src):
    problems = []
    libraries = {}
    links = []
    for folder, subfolders, names in os.walk(src):
        subfolders.sort()
        if "CMakeLists.txt" not in names:
            continue
        path = os.path.join(folder, "CMakeLists.txt")
        shown = os.path.relpath(path, root)
        for command, arguments, line in cmake_commands(path):
            if command in LIBRARY_COMMANDS and arguments:
                libraries[arguments[0]] = (shown, line)
            elif command == "target_link_libraries" and arguments:
                links.extend((shown, line, arguments[0], used) for used in arguments[1:] if used not in LINK_KEYWORDS)
    for name, (shown, line) in sorted(libraries.items()):
        if name not in OUTSIDE_LAYERS and library_layer(name) is None:
            problems.append(f"{shown}:{line}: library {name} belongs to no layer "
                            "(name it corlan_<layer>, or add it to LIBRARY_LAYERS)")
    for shown, line, target, used in links:
        layer, used_layer = library_layer(target), library_layer(used)
        if target not in libraries or layer is None:
            continue  # an executable, or a library the line above reports
        if used in OUTSIDE_LAYERS or used_layer is None:
            continue  # a library from outside the layers (variables, imported targets)
        if not allowed(layer, used_layer):
            problems.append(f"{shown}:{line}: library {target} (layer {layer}) may not link "
                            f"{used} (layer {used_layer})")
    return problems


def devcloud_table_problems():
    """The devcloud table's own faults."""
    return layer_table_problems(DEVCLOUD_LAYERS, "DEVCLOUD_LAYERS", DEVCLOUD_FILES, "DEVCLOUD_FILES")


def devcloud_allowed(layer, used):
    return used == layer or "*" in DEVCLOUD_LAYERS[layer] or used in DEVCLOUD_LAYERS[layer]


def devcloud_file_layer(path):
    return DEVCLOUD_FILES.get(os.path.splitext(os.path.basename(path))[0])


def check_devcloud_includes(root):
    """Every include of a devcloud file: down its own table, or to a header of
    DEVCLOUD_AGENT_HEADERS; no other file of src/."""
    folder = os.path.join(root, DEVCLOUD)
    src = os.path.join(root, "src")
    problems = []
    for path in source_files(folder):
        shown = os.path.relpath(path, root)
        layer = devcloud_file_layer(path)
        if layer is None:
            problems.append(f"{shown}:1: devcloud file {os.path.basename(path)} is in no layer of DEVCLOUD_FILES "
                            "in scripts/check-layers.py")
            continue
        for number, quoted, name in includes_of(path):
            beside = os.path.normpath(os.path.join(os.path.dirname(path), name))
            if quoted and os.path.dirname(beside) == os.path.normpath(folder) and os.path.isfile(beside):
                used = devcloud_file_layer(beside)
                if used is not None and not devcloud_allowed(layer, used):
                    problems.append(f"{shown}:{number}: devcloud layer {layer} may not include devcloud "
                                    f"layer {used} (\"{name}\")")
                continue
            first = os.path.normpath(name).split(os.sep)[0]
            if os.path.isfile(os.path.join(src, name)) or ("/" in name and first in LAYERS):
                if os.path.normpath(name) not in DEVCLOUD_AGENT_HEADERS:
                    problems.append(f"{shown}:{number}: the devcloud may not include the agent's "
                                    f"\"{name}\" (only the headers of DEVCLOUD_AGENT_HEADERS)")
    return problems


def check_devcloud_links(root):
    """The devcloud links no library of the agent's layers but those of
    DEVCLOUD_AGENT_HEADERS."""
    path = os.path.join(root, DEVCLOUD, "CMakeLists.txt")
    if not os.path.isfile(path):
        return []
    shown = os.path.relpath(path, root)
    standalone = set(DEVCLOUD_AGENT_HEADERS.values())
    problems = []
    for command, arguments, line in cmake_commands(path):
        if command != "target_link_libraries" or not arguments:
            continue
        for used in arguments[1:]:
            layer = library_layer(used)
            if layer is not None and used not in standalone:
                problems.append(f"{shown}:{line}: {arguments[0]} may not link {used} (layer {layer} of the agent)")
    return problems


# --- Each layer's state is its own ---------------------------------------

# The layers that assemble the parts of the state and bind them: they may
# name every layer's state.
STATE_ASSEMBLERS = {"app"}

STATE_HEADER_SUFFIX = "_state.h"
STRUCT_DEFINITION = re.compile(r"\bstruct\s+([A-Za-z_]\w*)\s*(?:final\s*)?(?::[^;{]*)?\{")
PART_ACCESSOR = re.compile(r"\binline\s+(?:const\s+)?[A-Za-z_]\w*\s*&\s*([A-Za-z_]\w*)\s*\(\s*\)")
COMMENT_OR_TEXT = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def without_comments_and_texts(text):
    """The code of a source file with its comments and literals blanked out,
    line breaks kept, so that only names in code count."""
    return COMMENT_OR_TEXT.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def state_names(src):
    """name -> (owning layer, header shown from src) for every struct defined
    in a layer's *_state.h and every part accessor declared there."""
    names = {}
    for path in source_files(src):
        if not os.path.basename(path).endswith(STATE_HEADER_SUFFIX):
            continue
        layer = layer_of(src, path)
        if layer is None or layer not in LAYERS:
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            code = without_comments_and_texts(f.read())
        header = os.path.relpath(path, src)
        for pattern in (STRUCT_DEFINITION, PART_ACCESSOR):
            for match in pattern.finditer(code):
                names.setdefault(match.group(1), (layer, header))
    return names


def check_state_ownership(root, src):
    problems = []
    names = state_names(src)
    if not names:
        return problems
    word = re.compile(r"\b(" + "|".join(re.escape(name) for name in sorted(names)) + r")\b")
    for path in source_files(src):
        layer = layer_of(src, path)
        if layer is None or layer not in LAYERS or layer in STATE_ASSEMBLERS:
            continue
        shown = os.path.relpath(path, root)
        with open(path, encoding="utf-8", errors="replace") as f:
            code = without_comments_and_texts(f.read())
        for number, line in enumerate(code.split("\n"), 1):
            for name in sorted(set(word.findall(line))):
                owner, header = names[name]
                if owner != layer:
                    problems.append(f"{shown}:{number}: layer {layer} names {name}, state of layer {owner} "
                                    f"({header})")
    return problems


# --- The tests keep to the same ownership ----------------------------------

# The tests live in tests/<folder>/. A folder named after a layer holds that
# layer's tests: they may name that layer's state alone, and reach every
# other layer's (also of the layers below) through its interface or through
# a helper of the folders that assemble.
TESTS = "tests"
# The test folders that assemble the parts, as the entry layer does: they may
# name every layer's state (fuzz/ is outside tests/ and assembles too).
TEST_ASSEMBLERS = {"app", "common", "e2e"}
# The test folders of no layer that drive the agent from outside (the
# devcloud, the benchmarks, the build and script checks): they may name no
# layer's state.
TEST_OUTSIDE_LAYERS = {"support", "devcloud", "bench", "build"}
# The folders left out: the layout checks' fixtures are small trees of their
# own (checked with --root), not part of this one.
TEST_FOLDERS_LEFT_OUT = {"layout"}


def check_test_state_ownership(root, src):
    """Every test file under tests/: a layer's tests name only that layer's
    state; the assembling folders name any; the others name none; a folder
    in none of the tables is reported."""
    tests = os.path.join(root, TESTS)
    names = state_names(src)
    if not os.path.isdir(tests):
        return []
    problems = []
    reported_folders = set()
    word = re.compile(r"\b(" + "|".join(re.escape(name) for name in sorted(names)) + r")\b") if names else None
    for path in source_files(tests):
        shown = os.path.relpath(path, root)
        folder = layer_of(tests, path)
        if folder in TEST_FOLDERS_LEFT_OUT or folder in TEST_ASSEMBLERS or folder in STATE_ASSEMBLERS:
            continue
        if folder is None or (folder not in LAYERS and folder not in TEST_OUTSIDE_LAYERS):
            where = "tests/" if folder is None else f"tests/{folder}"
            if where not in reported_folders:
                reported_folders.add(where)
                problems.append(f"{shown}:1: test folder {where} is in no table of scripts/check-layers.py "
                                "(a layer, TEST_ASSEMBLERS or TEST_OUTSIDE_LAYERS)")
            continue
        if word is None:
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            code = without_comments_and_texts(f.read())
        for number, line in enumerate(code.split("\n"), 1):
            for name in sorted(set(word.findall(line))):
                owner, header = names[name]
                if folder not in LAYERS:
                    problems.append(f"{shown}:{number}: test folder tests/{folder} names {name}, state of layer "
                                    f"{owner} ({header})")
                elif owner != folder:
                    problems.append(f"{shown}:{number}: test of layer {folder} names {name}, state of layer {owner} "
                                    f"({header})")
    return problems


# The commands of tests/CMakeLists.txt that define a library of test helpers
# or a test: (name, first source, libraries) are read from their arguments.
TEST_SUPPORT_COMMAND = "corlan_test_support"  # (name source libraries...)
TEST_COMMAND = "corlan_test"                  # (name sources... LIBS libraries...)


def check_test_links(root):
    """A test of a layer (its first source in tests/<layer>/) links no
    library of the entry layer, directly or through the helpers it links:
    it binds the parts it needs itself, so that what the entry layer would
    have bound is missing at link time rather than reached by accident."""
    path = os.path.join(root, TESTS, "CMakeLists.txt")
    if not os.path.isfile(path):
        return []
    shown = os.path.relpath(path, root)
    links = {}
    tests = []
    for command, arguments, line in cmake_commands(path):
        if not arguments:
            continue
        if command == TEST_SUPPORT_COMMAND:
            links.setdefault(arguments[0], []).extend(arguments[2:])
        elif command == "target_link_libraries":
            links.setdefault(arguments[0], []).extend(a for a in arguments[1:] if a not in LINK_KEYWORDS)
        elif command == TEST_COMMAND and len(arguments) > 1:
            libraries = arguments[arguments.index("LIBS") + 1:] if "LIBS" in arguments else []
            tests.append((arguments[0], arguments[1], libraries, line))
    problems = []
    for name, source, libraries, line in tests:
        folder = source.split("/")[0]
        if folder not in LAYERS or folder in STATE_ASSEMBLERS:
            continue
        seen = set()
        pending = [(library, []) for library in libraries]
        while pending:
            library, through = pending.pop(0)
            if library in seen:
                continue
            seen.add(library)
            if library_layer(library) in STATE_ASSEMBLERS:
                via = f" (through {' -> '.join(through)})" if through else ""
                problems.append(f"{shown}:{line}: test {name} of layer {folder} links {library}, "
                                f"of the entry layer{via}")
                continue
            pending.extend((used, through + [library]) for used in links.get(library, []))
    return problems


def main():
    parser = argparse.ArgumentParser(description="Checks that the dependencies among the layers of src/ point down.")
    parser.add_argument("--root", help="the project to check (default: this one)")
    options = parser.parse_args()
    own_tree = options.root is None
    root = os.path.abspath(options.root or os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    src = os.path.join(root, "src")

    bad_table = table_problems() + devcloud_table_problems()
    if bad_table:
        print("\n".join(bad_table))
        return 2
    if not os.path.isdir(src):
        print(f"check-layers: {src} is no folder")
        return 2

    problems = check_includes(root, src) + check_links(root, src) + check_state_ownership(root, src)
    problems += check_test_state_ownership(root, src) + check_test_links(root)
    problems += check_devcloud_includes(root) + check_devcloud_links(root)
    for problem in problems:
        print(problem)
    if not problems:
        print("check-layers: every include and link points down")
        return 0
    if own_tree and not ENFORCE_ON_SOURCE_TREE:
        print(f"check-layers: {len(problems)} edges against the table; not enforced on src/ yet "
              "(ENFORCE_ON_SOURCE_TREE in scripts/check-layers.py)")
        return 0
    print(f"check-layers: {len(problems)} edges against the table of scripts/check-layers.py")
    return 1


if __name__ == "__main__":
    sys.exit(main())
