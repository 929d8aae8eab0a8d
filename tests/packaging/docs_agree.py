#!/usr/bin/env python3
"""The manual pages, the README's option tables, the bash completion and the
programs' own usage texts name the same commands, options and environment
variables; the pages render without a warning from groff or man.

    docs_agree.py SOURCE_DIR VESK_MESH VESK_MESH_CONTROL VESK_TRAIN_HELPER

The pages keep each command under a .SS heading of their COMMANDS section,
with its options (or, for vesk-train-helper, its sub-words) as .TP items,
and the environment variables as .TP items of ENVIRONMENT.
"""
import os
import re
import shutil
import subprocess
import sys

src, mesh_bin, control_bin, helper_bin = sys.argv[1:5]
man_dir = os.path.join(src, "packaging", "man")
completion_dir = os.path.join(src, "packaging", "completion")
faults = []


def differ(what, a_name, a, b_name, b):
    for word in sorted(a - b):
        faults.append(f"{what}: {word} is in {a_name} but not in {b_name}")
    for word in sorted(b - a):
        faults.append(f"{what}: {word} is in {b_name} but not in {a_name}")


def roff_words(line):
    """The option-like words of a roff line: \\-\\-name becomes --name."""
    return re.findall(r"--[a-z][a-z0-9-]*", line.replace("\\-", "-"))


def read_page(name):
    """{command: set of options or sub-words}, set of environment variables."""
    commands, env = {}, set()
    section, command, tag_next = None, None, False
    with open(os.path.join(man_dir, name), encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith(".SH "):
                section, command = line[4:].strip('"'), None
            elif line.startswith(".SS ") and section == "COMMANDS":
                command = line[4:].strip('"').split()[0]
                commands[command] = set()
            elif line == ".TP":
                tag_next = True
                continue
            elif tag_next:
                tag = re.sub(r"^\.[A-Z]+ ", "", line).replace("\\-", "-")
                if section == "COMMANDS" and command is not None:
                    options = roff_words(line)
                    commands[command] |= set(options) if options else {tag.split()[0]}
                elif section == "ENVIRONMENT":
                    env |= set(re.findall(r"\b[A-Z][A-Z0-9_]+\b", tag))
            tag_next = False
    return commands, env


def run(*args):
    p = subprocess.run(args, capture_output=True, text=True, env=dict(os.environ, HOME="/nonexistent"))
    return p.stdout + p.stderr


def readme_table(after):
    """The first column's words of the first table after the line holding AFTER."""
    with open(os.path.join(src, "README.md"), encoding="utf-8") as f:
        lines = f.read().split("\n")
    start = next((i for i, l in enumerate(lines) if after in l), None)
    if start is None:
        faults.append(f"README.md has no table after {after!r}")
        return []
    while not lines[start].startswith("|"):
        start += 1
    cells = []
    for l in lines[start + 2:]:
        if not l.startswith("|"):
            break
        cells.append(l.split("|")[1])
    return cells


def source_variables(*folders):
    """The environment variables that the sources of FOLDERS name in quotes."""
    found = set()
    for folder in folders:
        for root, _, files in os.walk(os.path.join(src, folder)):
            for name in files:
                if name.endswith((".cpp", ".h")):
                    with open(os.path.join(root, name), encoding="utf-8") as f:
                        found |= set(re.findall(r'"(VESK_[A-Z0-9_]+|HOME)"', f.read()))
    return found


def completion(program, *words):
    script = (
        'source "$1"; shift; f=$(complete -p "$1" | sed "s/.* -F \\([^ ]*\\) .*/\\1/");'
        ' COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); "$f"; printf "%s\\n" "${COMPREPLY[@]}"')
    p = subprocess.run(["bash", "-c", script, "_", os.path.join(completion_dir, program), program,
                        *words], capture_output=True, text=True)
    if p.returncode != 0 or p.stderr:
        faults.append(f"completion of {program} {' '.join(words)!r}: exit {p.returncode}, {p.stderr}")
    return {w for w in p.stdout.split("\n") if w}


# vesk-mesh: the usage line names the commands, each command's -h lists its
# options as "  -NAME ...".
page, env = read_page("vesk-mesh.8")
usage = re.search(r"usage: vesk-mesh (\S+)", run(mesh_bin)).group(1).split("|")
differ("vesk-mesh commands", "the usage line", set(usage), "vesk-mesh.8", set(page))
differ("vesk-mesh commands", "the completion", completion("vesk-mesh", ""), "vesk-mesh.8", set(page))
for command in usage:
    if command == "version":
        continue
    listed = {"--" + m for m in re.findall(r"^  -(\S+)", run(mesh_bin, command, "-h"), re.M)}
    differ(f"vesk-mesh {command} options", f"`vesk-mesh {command} -h`", listed, "vesk-mesh.8",
           page.get(command, set()))
    differ(f"vesk-mesh {command} options", "the completion",
           completion("vesk-mesh", command, "--"), "vesk-mesh.8", page.get(command, set()))
readme = {w for cell in readme_table("Options of `vesk-mesh up`") for w in roff_words(cell)}
differ("vesk-mesh up options", "README.md's table", readme, "vesk-mesh.8", page.get("up", set()))
differ("vesk-mesh environment", "the variables that mesh/ and meshnet/ name",
       source_variables("mesh", "meshnet"), "vesk-mesh.8", env)

# vesk-mesh-control: --help lists the commands, each command's -h its options.
page, env = read_page("vesk-mesh-control.8")
commands = re.findall(r"^  vesk-mesh-control (\S+)", run(control_bin, "--help"), re.M)
differ("vesk-mesh-control commands", "`vesk-mesh-control --help`", set(commands),
       "vesk-mesh-control.8", set(page))
differ("vesk-mesh-control commands", "the completion", completion("vesk-mesh-control", ""),
       "vesk-mesh-control.8", set(page))
for command in commands:
    if command == "version":
        continue
    listed = set(re.findall(r"--[a-z][a-z0-9-]*", run(control_bin, command, "-h")))
    differ(f"vesk-mesh-control {command} options", f"`vesk-mesh-control {command} -h`", listed,
           "vesk-mesh-control.8", page.get(command, set()))
    differ(f"vesk-mesh-control {command} options", "the completion",
           completion("vesk-mesh-control", command, "--"), "vesk-mesh-control.8",
           page.get(command, set()))
# Every variable that control/ reads is on the page, but for the tests' own
# time settings; the page may name the database client's variables besides.
test_settings = {"VESK_MESH_CONTROL_DEAD_MS", "VESK_MESH_CONTROL_METRICS_REQUEST_MS"}
for name in sorted(source_variables("control") - test_settings - env):
    faults.append(f"vesk-mesh-control environment: {name} is read in control/ but not in "
                  "vesk-mesh-control.8")
readme = {w for cell in readme_table("Those of `serve`") for w in roff_words(cell)}
differ("vesk-mesh-control serve options", "README.md's table", readme, "vesk-mesh-control.8",
       page.get("serve", set()))

# vesk-train-helper: the usage text names the commands, each command's usage
# text its sub-words ("CMD a ... | b ..." or "CMD a|b|c ...").
page, env = read_page("vesk-train-helper.1")
usage = re.search(r"usage: vesk-train-helper (\S+)", run(helper_bin)).group(1).split("|")
differ("vesk-train-helper commands", "the usage text", set(usage), "vesk-train-helper.1", set(page))
differ("vesk-train-helper commands", "the completion", completion("vesk-train-helper", ""),
       "vesk-train-helper.1", set(page))
for command in usage:
    if command == "version":
        continue
    text = run(helper_bin, command, "?").strip()
    forms = text.split("usage: vesk-train-helper " + command + " ", 1)[1].split("|")
    words = {re.sub(r"^" + command + r" ", "", f.strip()).split()[0] for f in forms}
    differ(f"vesk-train-helper {command} sub-words", "its usage text", words, "vesk-train-helper.1",
           page.get(command, set()))
    differ(f"vesk-train-helper {command} sub-words", "the completion",
           completion("vesk-train-helper", command, ""), "vesk-train-helper.1",
           page.get(command, set()))
readme = {w for cell in readme_table("### Environment") for w in re.findall(r"`([A-Z_]+)`", cell)}
differ("vesk-train-helper environment", "README.md's table", readme, "vesk-train-helper.1", env)

# Every page renders without a warning.
missing = [tool for tool in ("groff", "man") if shutil.which(tool) is None]
for tool in missing:
    faults.append(f"{tool} is not installed (scripts/deps installs groff-base and man-db)")
for name in sorted(os.listdir(man_dir)) if not missing else []:
    path = os.path.join(man_dir, name)
    for cmd in (["groff", "-man", "-ww", "-z", path], ["man", "-l", "--warnings", path]):
        p = subprocess.run(cmd, capture_output=True, text=True, env=dict(os.environ, MANWIDTH="80"))
        if p.returncode != 0 or p.stderr:
            faults.append(f"{' '.join(cmd)}: exit {p.returncode}: {p.stderr.strip()}")

for f in faults:
    print(f)
if faults:
    sys.exit(1)
print("manual pages, README tables, completion and usage texts agree; every page renders cleanly")
