#!/usr/bin/python3
"""tools/sort_includes.py: include blocks regrouped to the root .clang-format's order, and nothing
else of a file changed."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

TOOLS = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(TOOLS))
import sort_includes  # noqa: E402

SCRIPT = TOOLS / "sort_includes.py"

# (file name, before, after): the tree's order is the file's own header, the project's headers,
# Qt, other libraries with the C and POSIX headers, the C++ library.
CASES = [
    (
        "the service's old order becomes the one order",
        "connection.cpp",
        '#include "daemon/src/rpc/connection.h"\n\n#include <cstring>\n#include <algorithm>\n\n'
        "#include <sys/socket.h>\n\n#include <asio/post.hpp>\n\n"
        '#include "daemon/src/rpc/call_runner.h"\n\nnamespace tessard::rpc {}\n',
        '#include "daemon/src/rpc/connection.h"\n\n#include "daemon/src/rpc/call_runner.h"\n\n'
        "#include <asio/post.hpp>\n#include <sys/socket.h>\n\n"
        "#include <algorithm>\n#include <cstring>\n\nnamespace tessard::rpc {}\n",
    ),
    (
        "a test's subject is its own header; <queue> is not Qt's",
        "clock_test.cpp",
        '#include "app/tests/support/wait.h"\n#include "app/core/clock.h"\n'
        "#include <gtest/gtest.h>\n#include <queue>\n#include <QTimer>\n",
        '#include "app/core/clock.h"\n\n#include "app/tests/support/wait.h"\n\n#include <QTimer>\n\n'
        "#include <gtest/gtest.h>\n\n#include <queue>\n",
    ),
    (
        "a header has no own header; a longer name is not its subject",
        "codec.h",
        '#include <vector>\n#include "daemon/src/device/codec_kind.h"\n'
        '#include "daemon/src/device/codec.h"\n',
        '#include "daemon/src/device/codec.h"\n#include "daemon/src/device/codec_kind.h"\n\n'
        "#include <vector>\n",
    ),
    (
        "another file's header of a similar name stays with the project's",
        "codec_read_test.cpp",
        '#include "daemon/src/device/input.h"\n#include "daemon/src/device/codec.h"\n',
        '#include "daemon/src/device/codec.h"\n#include "daemon/src/device/input.h"\n',
    ),
    (
        "#if and comments end a block; each block is sorted on its own; windows.h leads its group",
        "process.cpp",
        '#include "platform/process.h"\n\n#include <string>\n#include "base/result.h"\n'
        "#ifdef _WIN32\n#include <shlobj.h>\n#include <windows.h>\n#include <knownfolders.h>\n#else\n"
        "#include <unistd.h>\n#include <sys/wait.h>\n#endif\n// Why the next one is here.\n"
        "#include <cerrno>\n#include <cassert>\n",
        '#include "platform/process.h"\n\n#include "base/result.h"\n\n#include <string>\n'
        "#ifdef _WIN32\n#include <windows.h>\n#include <knownfolders.h>\n#include <shlobj.h>\n#else\n"
        "#include <sys/wait.h>\n#include <unistd.h>\n#endif\n// Why the next one is here.\n"
        "#include <cassert>\n#include <cerrno>\n",
    ),
    (
        "the own header only in the first block",
        "theme.cpp",
        '#include <QColor>\nint x;\n#include <vector>\n#include "app/core/theme.h"\n'
        '#include "app/core/clock.h"\n',
        '#include <QColor>\nint x;\n#include "app/core/clock.h"\n#include "app/core/theme.h"\n\n'
        "#include <vector>\n",
    ),
    (
        "an include written twice is kept once; trailing comments go with their line",
        "a.cpp",
        "#include <vector>  // std::vector\n#include <map>\n#include <vector>  // std::vector\n",
        "#include <map>\n#include <vector>  // std::vector\n",
    ),
    (
        "lines between clang-format off and on are left alone",
        "b.cpp",
        "// clang-format off\n#include <vector>\n#include <map>\n// clang-format on\n"
        "#include <set>\n#include <array>\n",
        "// clang-format off\n#include <vector>\n#include <map>\n// clang-format on\n"
        "#include <array>\n#include <set>\n",
    ),
    (
        "code around the includes is not touched, however it is written",
        "c.cpp",
        "#pragma once\n\n\n#include <map>\n#include \"x/y.h\"\n\n\nint   f( ){return 1;}   \n",
        "#pragma once\n\n\n#include \"x/y.h\"\n\n#include <map>\n\n\nint   f( ){return 1;}   \n",
    ),
    (
        "line ends are kept, and a last line without one",
        "d.cpp",
        "#pragma once\r\n#include <map>\r\n#include <QWidget>",
        "#pragma once\r\n#include <QWidget>\r\n\r\n#include <map>",
    ),
]

ALREADY_SORTED = (
    '#include "app/core/device_hub.h"\n\n#include "app/core/clock.h"\n#include "proto/tessard.pb.h"\n\n'
    "#include <QObject>\n#include <QString>\n\n#include <grpcpp/grpcpp.h>\n#include <unistd.h>\n\n"
    "#include <functional>\n#include <memory>\n\nnamespace tessard::app {}\n"
)


class SortTextTest(unittest.TestCase):
    def setUp(self):
        self.sorter = sort_includes.Sorter()

    def test_cases(self):
        for what, name, before, after in CASES:
            with self.subTest(what):
                self.assertEqual(self.sorter.sort_text(before, name), after)
                self.assertEqual(self.sorter.sort_text(after, name), after, "sorting again changes nothing")

    def test_a_file_in_order_is_returned_as_it_is(self):
        self.assertEqual(self.sorter.sort_text(ALREADY_SORTED, "device_hub.cpp"), ALREADY_SORTED)

    def test_the_order_comes_from_the_root_style(self):
        categories, main_regex, _ = sort_includes.read_style(sort_includes.ROOT_STYLE)
        self.assertEqual(
            [(c[0].pattern, c[1], c[2]) for c in categories],
            [('^"', 1, 1), ("^<Q", 2, 2), ("^<[a-z_]+>$", 4, 5), (r"^<windows\.h>$", 3, 3), ("^<", 3, 4)],
        )
        self.assertEqual(main_regex, "(_test)?$")


class CommandTest(unittest.TestCase):
    def run_script(self, *args):
        return subprocess.run([sys.executable, str(SCRIPT), *args], capture_output=True, text=True)

    def test_check_names_the_file_and_changes_nothing_then_a_run_sorts_it(self):
        with tempfile.TemporaryDirectory() as d:
            _, name, before, after = CASES[0]
            path = Path(d) / name
            path.write_text(before)
            done = self.run_script("--check", str(path))
            self.assertEqual(done.returncode, 1)
            self.assertIn("out of order: " + str(path), done.stdout)
            self.assertEqual(path.read_text(), before)
            done = self.run_script(str(path))
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(path.read_text(), after)
            self.assertEqual(self.run_script("--check", str(path)).returncode, 0)

    def test_a_file_it_cannot_read_is_an_error_and_the_others_are_still_sorted(self):
        with tempfile.TemporaryDirectory() as d:
            bad = Path(d) / "latin1.cpp"
            bad.write_bytes(b"#include <map>\n#include <array>\n// \xe9\n")
            good = Path(d) / CASES[0][1]
            good.write_text(CASES[0][2])
            done = self.run_script(str(bad), str(Path(d) / "missing.cpp"), str(good))
            self.assertEqual(done.returncode, 2)
            self.assertIn("latin1.cpp", done.stderr)
            self.assertIn("missing.cpp", done.stderr)
            self.assertEqual(bad.read_bytes(), b"#include <map>\n#include <array>\n// \xe9\n")
            self.assertEqual(good.read_text(), CASES[0][3])

    def test_a_style_without_categories_is_refused_before_any_file_is_touched(self):
        with tempfile.TemporaryDirectory() as d:
            style = Path(d) / "style"
            style.write_text("BasedOnStyle: LLVM\nIncludeCategories:\n  - Priority: 1\n")
            path = Path(d) / "e.cpp"
            path.write_text(CASES[0][2])
            done = self.run_script("--style", str(style), str(path))
            self.assertEqual(done.returncode, 2)
            self.assertIn("without Regex", done.stderr)
            self.assertEqual(path.read_text(), CASES[0][2])


if __name__ == "__main__":
    unittest.main(verbosity=2)
