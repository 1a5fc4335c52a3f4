#!/usr/bin/env python3
"""Tests of check_layering.py on small trees. Run: python3 tools/check_layering_test.py"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layering  # noqa: E402

ORDER = """# Architecture

```layering
engine/common:
engine/binary:      engine/common
engine/types:       engine/binary   # a comment
engine/p2p:         engine/binary engine/types/node.h
engine/p2p/pex:     engine/p2p
```
"""


class CheckLayeringTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="kelvodb-layering-")
        self.addCleanup(shutil.rmtree, self.root)

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)

    def tree(self, files, order=ORDER):
        self.write("docs/architecture.md", order)
        for path, includes in files.items():
            self.write(path, "".join(f'#include "{i}"\n' for i in includes))

    def test_includes_against_the_order_are_named(self):
        self.tree({
            "engine/common/a.h": ["engine/common/b.h"],
            "engine/common/b.h": ["engine/binary/codec.h"],  # lower includes higher
            "engine/binary/codec.h": ["engine/common/a.h"],
            "engine/types/node.h": ["engine/binary/codec.h"],
            "engine/types/block.h": ["engine/common/a.h"],   # through binary
            "engine/p2p/peer.cpp": ["engine/types/node.h", "engine/types/block.h"],
            "engine/p2p/pex/book.cpp": ["engine/p2p/peer.h", "engine/types/node.h"],
            "engine/p2p/switch.h": ["engine/p2p/pex/book.h"],  # a module above its parent
            "bench/any_bench.cpp": ["engine/p2p/pex/book.h"],  # outside the order
        })
        self.assertEqual(check_layering.check(self.root), [
            "engine/common/b.h:1: engine/common includes engine/binary/codec.h of engine/binary, "
            "which is not below it",
            "engine/p2p/peer.cpp:2: engine/p2p includes engine/types/block.h of engine/types, "
            "which is not below it",
            "engine/p2p/switch.h:1: engine/p2p includes engine/p2p/pex/book.h of engine/p2p/pex, "
            "which is not below it",
        ])

    def test_a_folder_the_order_does_not_name_is_reported(self):
        self.tree({"engine/common/a.h": [], "engine/newmod/x.cpp": ["engine/common/a.h"]})
        self.assertEqual(check_layering.check(self.root),
                         ["engine/newmod/x.cpp: in no module of the layering order"])

    def test_broken_orders_are_refused(self):
        cases = {
            "no block": "# Architecture\n",
            "cycle": "```layering\nengine/a: engine/b\nengine/b: engine/a\n```\n",
            "unknown entry": "```layering\nengine/a: engine/zz\n```\n",
            "twice": "```layering\nengine/a:\nengine/a:\n```\n",
            "unclosed": "```layering\nengine/a:\n",
        }
        for name, order in cases.items():
            with self.subTest(name):
                self.tree({}, order)
                with self.assertRaises(check_layering.OrderError):
                    check_layering.check(self.root)

    def test_exit_status(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layering.py")
        self.tree({"engine/common/a.h": [], "engine/binary/b.h": ["engine/common/a.h"]})
        ok = subprocess.run([sys.executable, script, "--root", self.root], capture_output=True,
                            text=True)
        self.assertEqual((ok.returncode, ok.stdout), (0, ""))
        self.write("engine/common/a.h", '#include "engine/binary/b.h"\n')
        bad = subprocess.run([sys.executable, script, "--root", self.root], capture_output=True,
                             text=True)
        self.assertEqual(bad.returncode, 1)
        self.assertIn("engine/common/a.h:1: engine/common includes engine/binary/b.h", bad.stdout)


if __name__ == "__main__":
    unittest.main()
