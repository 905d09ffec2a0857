#!/usr/bin/python3
"""Puts the include blocks of C++ files in the tree's one include order, and changes nothing else.

    tools/sort_includes.py FILE...            rewrite the files whose include blocks are out of order
    tools/sort_includes.py --check FILE...    only name them (exit 1 when there is one)
    git ls-files '*.h' '*.cpp' | xargs tools/sort_includes.py      the whole tree

The order is read from the repository's root .clang-format (IncludeCategories, IncludeIsMainRegex),
and blocks are found and sorted as clang-format's IncludeBlocks: Regroup does it, so a later
`./dev format` leaves the result as it is. A block is a run of #include lines and blank lines; any
other line (a comment, #if, code) ends it. In a block: the file's own header first (in a source
file's first block), then one group per category, sorted by name, one blank line between groups,
an include written twice kept once. Lines between `// clang-format off` and `on` are left alone.
"""

import argparse
import re
import sys
from pathlib import Path

ROOT_STYLE = Path(__file__).resolve().parent.parent / ".clang-format"
INCLUDE_LINE = re.compile(r'^[\t ]*#[\t ]*(?:import|include)[^"<]*(["<][^">]*[">])')
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".c++", ".cxx", ".m", ".mm")


class StyleError(Exception):
    pass


def _yaml_scalar(text):
    text = text.strip()
    if len(text) >= 2 and text[0] == text[-1] == "'":
        return text[1:-1].replace("''", "'")
    if len(text) >= 2 and text[0] == text[-1] == '"':
        return text[1:-1]
    return text


def read_style(path):
    """The include settings of a .clang-format file: categories as (regex, priority, sort priority)."""
    categories, main_regex, sort_mode = [], "", "CaseSensitive"
    in_categories = False
    for number, raw in enumerate(Path(path).read_text(encoding="utf-8").splitlines(), 1):
        line = raw.split(" #", 1)[0].rstrip() if not raw.lstrip().startswith("#") else ""
        if not line.strip():
            continue
        if not line.startswith((" ", "-")):
            in_categories = False
            key, _, value = line.partition(":")
            if key == "IncludeCategories":
                in_categories = True
            elif key == "IncludeIsMainRegex":
                main_regex = _yaml_scalar(value)
            elif key == "SortIncludes":
                sort_mode = _yaml_scalar(value)
            continue
        if not in_categories:
            continue
        item = line.strip()
        if item.startswith("- "):
            categories.append({})
            item = item[2:]
        if not categories:
            raise StyleError(f"{path}:{number}: a category field before the first '- '")
        key, _, value = item.partition(":")
        categories[-1][key.strip()] = _yaml_scalar(value)
    result = []
    for category in categories:
        if "Regex" not in category or "Priority" not in category:
            raise StyleError(f"{path}: an include category without Regex or Priority: {category}")
        try:
            priority = int(category["Priority"])
            sort_priority = int(category.get("SortPriority", priority)) or priority
            # clang-format matches a category's pattern ignoring case unless it says otherwise.
            flags = 0 if category.get("CaseSensitive", "false").lower() == "true" else re.IGNORECASE
            result.append((re.compile(category["Regex"], flags), priority, sort_priority))
        except (ValueError, re.error) as e:
            raise StyleError(f"{path}: bad include category {category}: {e}") from e
    if not result:
        raise StyleError(f"{path}: no IncludeCategories")
    return result, main_regex, sort_mode


class Sorter:
    def __init__(self, style_path=ROOT_STYLE):
        self.categories, self.main_regex, self.sort_mode = read_style(style_path)

    def _priorities(self, name):
        for regex, priority, sort_priority in self.categories:
            if regex.search(name):
                return priority, sort_priority
        return 2**31 - 1, 2**31 - 1  # clang-format's rank for a name no category takes

    def _is_main(self, name, file_name):
        if not name.startswith('"'):
            return False
        header_stem = Path(name[1:-1]).stem
        file_stem = Path(file_name).stem  # foo.cu for foo.cu.cc
        matching_stem = file_stem.split(".", 1)[0]
        stems = [s for s in (file_stem, matching_stem) if s.lower().startswith(header_stem.lower())]
        pattern = re.compile(re.escape(header_stem) + self.main_regex, re.IGNORECASE)
        return any(pattern.search(s) for s in stems)

    def sort_block(self, block, file_name, check_main):
        """Sorted lines of one block (its include lines in order; blank lines left out), and
        whether its file's own header was found in it."""
        entries, found_main = [], False
        for index, (line, name) in enumerate(block):
            priority, sort_priority = self._priorities(name)
            if check_main and not found_main and priority > 0 and self._is_main(name, file_name):
                priority = sort_priority = 0
            if priority == 0:
                found_main = True
            # clang-format's order: the group, then the name as written (or its lower case first).
            key = (name.lower(), name) if self.sort_mode == "CaseInsensitive" else (name,)
            entries.append(((sort_priority, *key, index), priority, line))
        entries.sort(key=lambda e: e[0])
        out, last_text, last_priority = [], None, None
        for _, priority, line in entries:
            text = line.strip()
            if text == last_text:
                continue
            if last_priority is not None and priority != last_priority:
                out.append(None)  # a blank line between groups
            out.append(line)
            last_text, last_priority = text, priority
        return out, found_main

    def sort_text(self, text, file_name):
        if self.sort_mode in ("Never", "false"):
            return text
        lines = text.splitlines(keepends=True)
        newline = "\r\n" if lines and lines[0].endswith("\r\n") else "\n"
        is_source = file_name.endswith(SOURCE_SUFFIXES)
        out, block, pending_blank = [], [], []
        first_block, main_found, formatting_off = True, False, False

        def flush():
            nonlocal first_block, main_found
            if not block:
                return
            check_main = is_source and first_block and not main_found
            sorted_lines, found = self.sort_block(block, file_name, check_main)
            main_found = main_found or found
            for line in sorted_lines:
                if line is None:
                    out.append(newline)
                else:
                    out.append(line if line.endswith(("\n", "\r")) else line + newline)
            if not block[-1][0].endswith(("\n", "\r")):  # the file's last line had no end
                out[-1] = out[-1].rstrip("\r\n")
            block.clear()
            first_block = False

        for line in lines:
            stripped = line.strip()
            if stripped in ("// clang-format off", "/* clang-format off */"):
                formatting_off = True
            elif stripped in ("// clang-format on", "/* clang-format on */"):
                formatting_off = False
            match = INCLUDE_LINE.match(line)
            if match and not formatting_off and not line.rstrip("\r\n").endswith("\\"):
                if block:
                    pending_blank.clear()  # blank lines inside a block give way to the groups' own
                block.append((line, match.group(1)))
                continue
            if not stripped and block:
                pending_blank.append(line)
                continue
            flush()
            out.extend(pending_blank)
            pending_blank.clear()
            out.append(line)
        flush()
        out.extend(pending_blank)
        return "".join(out)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="only name the files that would change")
    parser.add_argument("--style", default=str(ROOT_STYLE), help="the .clang-format to read the order from")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args(argv)
    try:
        sorter = Sorter(args.style)
    except (OSError, StyleError) as e:
        print(f"sort_includes: {e}", file=sys.stderr)
        return 2
    changed, failed = [], False
    for name in args.files:
        path = Path(name)
        try:
            data = path.read_bytes()
            text = data.decode("utf-8")
        except (OSError, UnicodeDecodeError) as e:
            print(f"sort_includes: {name}: {e}", file=sys.stderr)
            failed = True
            continue
        result = sorter.sort_text(text, path.name)
        if result == text:
            continue
        changed.append(name)
        if not args.check:
            path.write_bytes(result.encode("utf-8"))
    for name in changed:
        print(("out of order: " if args.check else "sorted: ") + name)
    if failed:
        return 2
    return 1 if args.check and changed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
