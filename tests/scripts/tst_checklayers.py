#!/usr/bin/env python3
"""scripts/check-layers on small trees: each kind of breach fails with a
line that names it, and a clean tree passes."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

script = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers"

# A tiny project: one header per layer, each using the one below, a form, the
# build settings, and a header in a subfolder of its layer.
clean_tree = {
    "buildsettings.h.in": "",
    "core/CMakeLists.txt": "add_library(kvl_core STATIC a.cpp)\n"
                           "target_link_libraries(kvl_core PUBLIC Qt6::Core)\n"
                           "kvl_layer_headers(kvl_core)\n",
    "core/a.h": "#pragma once\n#include <QString>\n",
    "core/a.cpp": '#include "core/a.h"\n#include "a.h"\n#include <vector>\n',
    "core/detail/b.h": '#pragma once\n#include "b2.h"\n#include "core/a.h"\n',
    "core/detail/b2.h": "#pragma once\n",
    "transfer/CMakeLists.txt": "target_link_libraries(kvl_transfer PUBLIC kvl_core\n"
                               "                      PRIVATE CURL::libcurl)\n",
    "transfer/t.h": '#pragma once\n#include "core/a.h"\n',
    "download/d.cpp": '#include "transfer/t.h"\n#include "buildsettings.h"\n',
    "install/i.cpp": '#include "transfer/t.h"\n',
    "run/r.cpp": '#include "download/d.h"\n#include "install/i.h"\n',
    "ui/CMakeLists.txt": "# The window; kvl_app links it.\n"
                         "target_link_libraries(kvl_ui PUBLIC kvl_run kvl_resources Qt6::Widgets)\n",
    "ui/w.h": '#pragma once\n#include "ui_w.h"\n#include <QWidget>\n',
    "ui/w.ui": "",
    "ui/w.cpp": '#include "ui/w.h"\n#include "w.moc"\n',
    "app/main.cpp": '#include "ui/w.h"\n#include "run/r.h"\n',
    "tools/p.cpp": '#include "download/d.h"\n#include "install/i.h"\n',
    "tests/core/tst_a.cpp": '#include "ui/w.h"\n#include "tests/support/s.h"\n',
    # A fake Qt include folder.
    "qt/QtWidgets/QWidget": "",
    "qt/QtGui/QColor": "",
    "qt/QtCore/QString": "",
}


def run_check(changes, qt=True):
    with tempfile.TemporaryDirectory() as folder:
        root = pathlib.Path(folder)
        for name, text in {**clean_tree, **changes}.items():
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        args = [sys.executable, str(script), "--root", str(root)]
        if qt:
            args.append(str(root / "qt"))
        done = subprocess.run(args, capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


class CheckLayers(unittest.TestCase):
    def test_clean_tree_passes(self):
        for qt in (True, False):
            code, output = run_check({}, qt)
            self.assertEqual(code, 0, output)
            self.assertIn("layers hold", output)

    def test_breaches_fail_naming_the_line(self):
        cases = [
            ("a quoted header of a higher layer",
             {"core/x.cpp": '#include "core/a.h"\n#include "ui/w.h"\n'},
             'core/x.cpp:2: core/ must not include "ui/w.h"'),
            ("a sibling's header",
             {"download/x.h": '#include "install/i.h"\n'},
             'download/x.h:1: download/ must not include "install/i.h"'),
            ("a tool using run",
             {"tools/x.cpp": '#include "run/r.h"\n'},
             'tools/x.cpp:1: tools/ must not include "run/r.h"'),
            ("a test header in a layer",
             {"run/x.cpp": '#include "tests/support/s.h"\n'},
             'run/x.cpp:1: run/ must not include "tests/support/s.h"'),
            ("an angle-bracket header of a higher layer",
             {"core/x.cpp": "#include <ui/mainwindow.h>\n"},
             "core/x.cpp:1: core/ must not include <ui/mainwindow.h>"),
            ("an angle-bracket header of its own layer",
             {"run/x.cpp": "#  include <run/r.h>\n"},
             'run/x.cpp:1: run/ must include <run/r.h> as "run/r.h" (a project header)'),
            ("a path up and across",
             {"core/x.cpp": '#include "../ui/questionboxes.h"\n'},
             'core/x.cpp:1: core/ must not include "../ui/questionboxes.h" (a relative path)'),
            ("a path up to its own layer",
             {"core/detail/x.cpp": '#include "../a.h"\n'},
             'core/detail/x.cpp:1: core/ must not include "../a.h" (a relative path)'),
            ("a path through the current folder",
             {"ui/x.cpp": '#include "./w.h"\n'},
             'ui/x.cpp:1: ui/ must not include "./w.h" (a relative path)'),
            ("a bare name from another folder",
             {"core/x.cpp": '#include "mainwindow.h"\n', "ui/mainwindow.h": ""},
             'core/x.cpp:1: core/ must not include "mainwindow.h" (not in core/)'),
            ("a bare name of the parent folder",
             {"core/detail/x.cpp": '#include "a.h"\n'},
             'core/detail/x.cpp:1: core/ must not include "a.h" (not in core/detail/)'),
            ("a form class without its form",
             {"run/x.cpp": '#include "ui_w.h"\n'},
             'run/x.cpp:1: run/ must not include "ui_w.h" (not in run/)'),
            ("a link up",
             {"core/CMakeLists.txt": "add_library(kvl_core STATIC a.cpp)\n"
                                     "target_link_libraries(kvl_core PUBLIC kvl_ui)\n"},
             "core/CMakeLists.txt:2: core/ must not link kvl_ui"),
            ("a link up on a continuation line",
             {"transfer/CMakeLists.txt": "target_link_libraries(kvl_transfer PUBLIC kvl_core\n"
                                         "                      PRIVATE kvl_download)\n"},
             "transfer/CMakeLists.txt:2: transfer/ must not link kvl_download"),
            ("a link to the sibling",
             {"install/CMakeLists.txt": "target_link_libraries(kvl_install PUBLIC kvl_download)\n"},
             "install/CMakeLists.txt:1: install/ must not link kvl_download"),
            ("widgets linked below ui",
             {"run/CMakeLists.txt": "target_link_libraries(kvl_run PUBLIC Qt6::Widgets)\n"},
             "run/CMakeLists.txt:1: run/ must not link Qt6::Widgets"),
            ("a widget header below ui",
             {"transfer/x.cpp": "#include <QWidget>\n"},
             "transfer/x.cpp:1: transfer/ must not include <QWidget> (Qt Gui/Widgets)"),
            ("a gui module header below ui",
             {"tools/x.cpp": "#include <QtGui/QColor>\n"},
             "tools/x.cpp:1: tools/ must not include <QtGui/QColor> (Qt Gui/Widgets)"),
        ]
        for title, changes, expected in cases:
            with self.subTest(title):
                code, output = run_check(changes)
                self.assertEqual(code, 1, output)
                self.assertIn(expected, output.splitlines())
                self.assertNotIn("layers hold", output)

    def test_comment_naming_a_higher_library_passes(self):
        code, output = run_check(
            {"core/CMakeLists.txt": "# kvl_ui shows what this computes.\n"
                                    "add_library(kvl_core STATIC a.cpp)\n"})
        self.assertEqual(code, 0, output)


if __name__ == "__main__":
    unittest.main()
