#!/usr/bin/env python3
"""The layout check fails on a small tree with one fault of each kind, and only on those."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                      "check-layout.py")

# A tree whose every include is allowed: the platform talks to the system, the others include
# the standard library, the field's libraries and lower subsystems, the stand-in its contract.
CLEAN = {
    "platform/system/File.h": "#include <unistd.h>\n#include <string>\n",
    "foundation/Log.h": '#include <cstdio>\n#include "platform/system/File.h"\n',
    "printers/list/List.cpp": '#include <zlib.h>\n#include "foundation/Log.h"\n',
    "jobs/renderer/RendererContract.h": "#include <cstdint>\n",
    "jobs/output/Zip.h": '#include <minizip/unzip.h>\n#include "printers/list/List.cpp"\n',
    "desktop/Window.cpp": '#include <QWidget>\n#include <QtWidgets/QDialog>\n#include "jobs/output/Zip.h"\n',
    "standins/renderer/Standin.cpp": ('#include "jobs/renderer/RendererContract.h"\n'
                                      '#include "platform/system/File.h"\n'),
}


def run(files, rule):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as out:
                out.write(text)
        result = subprocess.run([sys.executable, SCRIPT, "--rule", rule, root],
                                capture_output=True, text=True)
        return result.returncode, result.stdout.splitlines()


class CheckLayoutTest(unittest.TestCase):
    def test_clean_tree_passes_both_rules(self):
        self.assertEqual(run(CLEAN, "all"), (0, []))

    def test_each_fault_fails_its_rule(self):
        cases = [
            ("headers", "foundation/Log.h", "#include <sys/stat.h>\n",
             "foundation/Log.h:1: system header <sys/stat.h> outside platform/"),
            ("headers", "standins/renderer/Standin.cpp", "#include <dlfcn.h>\n",
             "standins/renderer/Standin.cpp:1: system header <dlfcn.h> outside platform/"),
            ("layering", "printers/list/List.cpp", '#include "jobs/output/Zip.h"\n',
             'printers/list/List.cpp:1: printers/ must not include "jobs/output/Zip.h"'),
            ("layering", "standins/renderer/Standin.cpp", '#include "jobs/output/Zip.h"\n',
             'standins/renderer/Standin.cpp:1: standins/ must not include "jobs/output/Zip.h"'),
            ("layering", "jobs/output/Zip.h", '#include "List.h"\n',
             'jobs/output/Zip.h:1: "List.h" is not a file of the tree (write includes from the '
             "repository root)"),
        ]
        for rule, path, text, expected in cases:
            with self.subTest(rule=rule, path=path):
                files = dict(CLEAN)
                files[path] = text + files[path]
                self.assertEqual(run(files, rule), (1, [expected]))
                # The other rule does not see it.
                other = "layering" if rule == "headers" else "headers"
                self.assertEqual(run(files, other), (0, []))


if __name__ == "__main__":
    unittest.main()
