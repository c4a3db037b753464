#!/usr/bin/env python3
"""scripts/check-includes on a scratch copy of the tree: the clean tree passes, and each kind of
crossing planted into it is refused with its file:line.

    python3 tests/scripts/check_includes_test.py ROOT
"""

import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(sys.argv.pop(1) if len(sys.argv) > 1 else ".").resolve()
CHECKED = ("src", "protocol", "common", "printer", "host")

# (what it shows, the file it is planted in, the include line, words the report must hold)
PLANTED = [
    ("printer reaches the module", "printer/driver/pdf_driver.cpp", '#include "platform/spooler.h"',
     "driver includes ports"),
    ("a ../ climb out of the host", "host/src/conversion.cpp", '#include "../../src/app/report.h"',
     "host-lib includes core"),
    ("a ../ climb between printer parts", "printer/spool/job_sender.cpp",
     '#include "../driver/pdf_driver.h"', "spool includes driver"),
    ("spool below the layout too", "printer/spool/spool_folder.h", '#include "layout/sheet_geometry.h"',
     "spool includes layout"),
    ("the backend does not reach the driver", "printer/backend/backend.cpp",
     '#include "driver/pdf_driver.h"', "backend includes driver"),
    ("the host library never includes the tool", "host/src/conversion.cpp",
     '#include "../tools/convert_options.h"', "host-lib includes host-tool"),
    ("nor does its public header", "host/include/quillet/host.h", '#include "../../src/host_region.h"',
     "host-api includes host-lib"),
    ("protocol does not include the core", "protocol/guid.cpp", '#include "settings/status.h"',
     "protocol includes core"),
    ("common does not include protocol", "common/ascii.h", '#include "protocol/guid.h"',
     "common includes protocol"),
    ("the core does not include an adapter", "src/app/report.cpp",
     '#include "platform/posix/clock_posix.h"', "core includes posix"),
    ("a project header in angle brackets", "host/tools/convert_options.cpp",
     "#include <platform/spooler.h>", "host-tool includes ports"),
    ("product code does not include tests", "printer/layout/pdf_layout.cpp",
     '#include "tests/support/helper.h"', "layout includes tests/support"),
    ("libcups in the core", "src/jobs/spooler_poll.cpp", "#include <cups/cups.h>",
     "core includes <cups/cups.h>, a libcups header"),
    ("a POSIX header in the core", "src/settings/status.cpp", "#include <unistd.h>",
     "core includes <unistd.h>, a POSIX header"),
    ("a POSIX header in the ports", "src/platform/clock.h", "#include <sys/stat.h>",
     "ports includes <sys/stat.h>, a POSIX header"),
    ("a Windows header in protocol", "protocol/guid.cpp", "#include <windows.h>",
     "protocol includes <windows.h>, a Windows header"),
    ("a system call in generic common", "common/text_conversion.cpp", "#include <fcntl.h>",
     "common includes <fcntl.h>, a POSIX header"),
    ("qpdf outside the layout", "printer/driver/pdf_driver.cpp", "#include <qpdf/QPDF.hh>",
     "driver includes <qpdf/QPDF.hh>, a qpdf header"),
    ("libcups in the host library", "host/src/conversion.cpp", "#include <cups/cups.h>",
     "host-lib includes <cups/cups.h>, a libcups header"),
    ("a header nobody listed", "printer/spool/job_sender.cpp", "#include <boost/asio.hpp>",
     "not a header this check knows"),
]


def scratch_copy(into):
    for top in CHECKED:
        shutil.copytree(ROOT / top, into / top)
    # A test helper, which product code must not include.
    (into / "tests" / "support").mkdir(parents=True)
    (into / "tests" / "support" / "helper.h").write_text("#pragma once\n")


def check_includes(tree):
    return subprocess.run([sys.executable, str(ROOT / "scripts" / "check-includes"), str(tree)],
                          capture_output=True, text=True)


class CheckIncludes(unittest.TestCase):
    def setUp(self):
        self.tree = pathlib.Path(tempfile.mkdtemp(prefix="check-includes-"))
        self.addCleanup(shutil.rmtree, self.tree)
        scratch_copy(self.tree)

    def test_the_clean_tree_passes(self):
        result = check_includes(self.tree)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout, "")

    def test_the_allowed_edges_pass(self):
        # The edges the printer's and the module's builds rely on, planted again on purpose.
        for relative, line in [
            ("printer/driver/pdf_driver.cpp", '#include "spool/job_stream.h"'),
            ("printer/driver/pdf_driver.cpp", '#include "layout/sheet_geometry.h"'),
            ("printer/install/install.cpp", '#include "layout/whole_page_options.h"'),
            ("printer/backend/backend.cpp", '#include "../spool/job_stream.h"'),
            ("src/platform/posix/main.cpp", '#include "app/report.h"'),
            ("src/platform/posix/clock_posix.cpp", "#include <sys/stat.h>"),
            ("host/tools/quillet_convert.cpp", "#include <quillet/host.h>"),
        ]:
            with self.subTest(relative=relative, line=line):
                path = self.tree / relative
                original = path.read_text()
                path.write_text(original + line + "\n")
                result = check_includes(self.tree)
                path.write_text(original)
                self.assertEqual(result.returncode, 0, result.stdout)

    def test_each_planted_crossing_is_refused_at_its_line(self):
        for why, relative, line, words in PLANTED:
            with self.subTest(why):
                path = self.tree / relative
                original = path.read_text()
                path.write_text(original + line + "\n")
                result = check_includes(self.tree)
                path.write_text(original)
                self.assertEqual(result.returncode, 1, result.stdout)
                where = f"{relative}:{len(original.splitlines()) + 1}: "
                self.assertEqual(result.stdout.count("\n"), 1, result.stdout)
                self.assertTrue(result.stdout.startswith(where), result.stdout)
                self.assertIn(words, result.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
