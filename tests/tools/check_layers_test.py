#!/usr/bin/env python3
"""The include check on small trees: what it refuses and what it lets through."""
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_layers  # noqa: E402


def tree(files):
    root = pathlib.Path(tempfile.mkdtemp())
    for rel, text in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
    return root


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("down and own layer", {
                "core/error.hpp": "",
                "storage/db.hpp": '#include "core/error.hpp"\n',
                "storage/db.cpp": '#include "storage/db.hpp"\n#include <vector>\n',
                "main.cpp": '#include "storage/db.hpp"\n',
            }, []),
            ("up one layer", {
                "core/error.hpp": '#include "storage/db.hpp"\n',
                "storage/db.hpp": "",
            }, ['core/error.hpp:1: includes "storage/db.hpp" of storage, above core']),
            ("the program from a layer", {
                "commands/app.cpp": '\n  #  include "lib.hpp"\n',
                "lib.hpp": "",
            }, ['commands/app.cpp:2: includes "lib.hpp" of the program (src/), above commands']),
            ("platform reaching into the program's layers", {
                "platform/s3/client.cpp": '#include "aws/client.hpp"\n',
                "aws/client.hpp": "",
            }, ['platform/s3/client.cpp:1: includes "aws/client.hpp" of aws, above platform/s3']),
            ("a sub-folder belongs to its layer", {
                "platform/shell/gen/table.inc": '#include "platform/base/uuid.hpp"\n',
                "platform/base/uuid.hpp": '#include "platform/shell/gen/table.inc"\n',
            }, ['platform/base/uuid.hpp:1: includes "platform/shell/gen/table.inc" of platform/shell, above platform/base']),
            ("a file beside its includer", {
                "aws/client.cpp": '#include "client.hpp"\n',
                "aws/client.hpp": "",
            }, []),
            ("a relative path up and across", {
                "transfers/manager.cpp": '#include "../commands/state.hpp"\n',
                "commands/state.hpp": "",
            }, ['transfers/manager.cpp:1: includes "../commands/state.hpp" of commands, above transfers']),
            ("a relative path that comes back down to its own layer", {
                "transfers/manager.cpp": '#include "../transfers/./ops.hpp"\n',
                "transfers/ops.hpp": "",
            }, []),
            ("an angle-bracket include of a header below src/", {
                "transfers/manager.cpp": '#include <commands/state.hpp>\n#include <vector>\n',
                "commands/state.hpp": "",
            }, ['transfers/manager.cpp:1: includes <commands/state.hpp> of commands, above transfers']),
            ("an angle-bracket include below src/ going down", {
                "commands/state.cpp": '#include <core/error.hpp>\n',
                "core/error.hpp": "",
            }, []),
            ("a path that leaves src/", {
                "core/error.cpp": '#include "../../tests/support/fake.hpp"\n',
            }, ['core/error.cpp:1: includes "../../tests/support/fake.hpp", which lies in no layer']),
            ("a folder outside the order", {
                "widgets/button.cpp": "",
            }, ["widgets/button.cpp: its folder has no place in the layer order"]),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                self.assertEqual(check_layers.problems(tree(files)), expected)


if __name__ == "__main__":
    unittest.main()
