"""What scripts/check-docs finds in the commands the docs name, in a small
checkout of its own with a build folder that ctest can list: presets of
CMakePresets.json, `ctest -R/-L` against the build's tests and labels,
programs of build/bin/ and the flags a script's --help offers as its own."""
import json
import os
import sys
import unittest

sys.dont_write_bytecode = True  # nothing of the run lands in the checkout
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture import Tree  # noqa: E402


def checkout(test):
    tree = Tree(test)
    tree.copy("scripts/check-docs")
    # Its help speaks of --stress and --build-dir, but offers only --quick.
    tree.write("scripts/test", """
        #!/usr/bin/env bash
        # Tests.
        #
        #   scripts/test [--quick]
        #
        # --quick: the inner loop, which checks the labels (scripts/select-tests
        # --build-dir) and runs ctest --stop-on-failure. A stress mode (--stress) may come.
        case "${1:-}" in
          --quick) ;;
          --stress | --build-dir) echo "not a flag of this script"; exit 2 ;;
          --help) sed -n '2,/^[^#]/s/^# \\{0,1\\}//p' "$0"; exit 0 ;;
        esac
        """, 0o755)
    # Answers no --help: it would do its work instead.
    tree.write("scripts/deploy", """
        #!/usr/bin/env bash
        # Deploys: --now.
        touch deployed
        """, 0o755)
    tree.write("CMakePresets.json", json.dumps({
        "version": 6,
        "configurePresets": [{"name": "release", "binaryDir": "build"}],
        "buildPresets": [{"name": "release", "configurePreset": "release"}],
        "testPresets": [{"name": "release", "configurePreset": "release"}]}))
    tree.write("docs/development.md", """
        # Development

        | preset | folder | what |
        |---|---|---|
        | `release` | `build/` | the build |
        """)
    tree.write("docs/fuzzing.md", "# Fuzzing\n")
    tree.write("fuzz/CMakeLists.txt", "\n")
    tree.write("build/CTestTestfile.cmake", """
        add_test(store_pool_test "true")
        set_tests_properties(store_pool_test PROPERTIES LABELS "store_test")
        add_test(package_test "true")
        set_tests_properties(package_test PROPERTIES LABELS "package;package_test")
        """)
    tree.write("build/bin/vk-tool", "", 0o755)
    return tree


class Commands(unittest.TestCase):
    def test_each_command_the_docs_name_is_checked_against_the_tree_and_the_build(self):
        tree = checkout(self)
        # What README.md says, and the finding it gives (None: none).
        cases = [
            ("`cmake --preset release && cmake --build --preset release`", None),
            ("```\ncmake --preset relase && cmake --build --preset release\n```",
             "no configurePreset named relase"),
            ("`cmake --build --preset debug`", "no buildPreset named debug"),
            ("`ctest --preset asan -R REGEX`", "no testPreset named asan"),
            ("`ctest -R pool`, `ctest -R ^store_.*_test$`, `ctest -L PROGRAM`", None),
            ("`ctest -R KeyedPool`", "no test matches KeyedPool"),
            ("runs with `ctest\n-R package_tset`", "no test matches package_tset"),
            ("`ctest -L package`, `ctest -LE package`", None),
            ("`ctest -L store_connection_test`", "no test carries a label store_connection_test"),
            ("`build/bin/vk-tool` and `build/bin/<program>`", None),
            ("`build/bin/vk-tol`", "the build makes no build/bin/vk-tol"),
            ("`scripts/test --quick` and `VK_JOBS=3 scripts/test --quick`", None),
            ("`scripts/test --quik`", "scripts/test --help offers no --quik"),
            ("```\n$ VK_JOBS=3 scripts/test --stress\n```",
             "scripts/test --help offers no --stress"),
            ("`scripts/test --build-dir build`", "scripts/test --help offers no --build-dir"),
            ("`scripts/test --stop-on-failure`", "scripts/test --help offers no --stop-on-failure"),
            ("`scripts/deploy --now`", "scripts/deploy answers no --help"),
            ('`ctest -R "store_pool|package_test"`', None),
            ('`ctest -R "KeyedPool|Cache" -j 3 | tail`', "no test matches KeyedPool|Cache"),
        ]
        for text, finding in cases:
            with self.subTest(text):
                tree.write("README.md", f"# Fixture\n\n{text}\n")
                done = tree.run(tree.path("scripts/check-docs"), "--build-dir",
                                tree.path("build"))
                self.assertFalse(os.path.exists(tree.path("deployed")))
                if finding is None:
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                else:
                    self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                    self.assertIn(finding, done.stdout)

    def test_without_a_build_the_tree_alone_is_checked(self):
        tree = checkout(self)
        tree.write("README.md", "# Fixture\n\n`ctest -R nothing` `cmake --preset nothing`\n")
        done = tree.run(tree.path("scripts/check-docs"))
        self.assertEqual(done.returncode, 1)
        self.assertIn("no configurePreset named nothing", done.stdout)
        self.assertNotIn("no test matches", done.stdout)


if __name__ == "__main__":
    unittest.main()
