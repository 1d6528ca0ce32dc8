"""The inner loop's lists and selection (cmake/test_depends.cmake and
scripts/select-tests) on a small project of their own: each label's list
names the CMake file that declares its tests, the programs they start and
what their sources and peers name; a label reruns when any of those changes.
A test that carries no listed label, or whose program is on none of its
labels' lists, is reported, and so is a source of tests/ no build compiles."""
import os
import sys
import time
import unittest

sys.dont_write_bytecode = True  # nothing of the run lands in the checkout
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture import Tree  # noqa: E402


def project(tree):
    tree.copy("scripts/select-tests")
    tree.copy("cmake/test_depends.cmake")
    tree.write("CMakeLists.txt", """
        cmake_minimum_required(VERSION 3.25)
        project(fixture LANGUAGES CXX)
        enable_testing()
        include(cmake/test_depends.cmake)
        set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
        add_subdirectory(tests)
        cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vk_write_test_depends)
        """)
    tree.write("tests/CMakeLists.txt", """
        add_subdirectory(app)
        add_subdirectory(config)
        """)
    # A test program that starts a helper program and, through a header, a peer.
    tree.write("tests/app/CMakeLists.txt", """
        add_executable(helper helper.cpp)
        add_executable(program_test program_test.cpp)
        target_include_directories(program_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
        add_dependencies(program_test helper)
        add_test(NAME program_test COMMAND program_test)
        set_tests_properties(program_test PROPERTIES LABELS program_test)
        vk_test_depends(program_test program_test)
        # A program of its own under a label whose list does not name it, and
        # the same program run through a wrapper of the checkout.
        add_executable(other_test other_test.cpp)
        add_test(NAME borrowed COMMAND other_test)
        add_test(NAME wrapped COMMAND ${CMAKE_SOURCE_DIR}/tests/wrap.sh $<TARGET_FILE:other_test>)
        set_tests_properties(borrowed wrapped PROPERTIES LABELS program_test)
        # The helper's label lists it: a test may run it.
        add_test(NAME helper_run COMMAND helper)
        set_tests_properties(helper_run PROPERTIES LABELS program_test)
        # A source only the Windows build compiles.
        if(WIN32)
          add_executable(windows_test windows_test.cpp)
        endif()
        """)
    tree.write("tests/app/other_test.cpp", "int main() { return 1; }\n")
    tree.write("tests/app/windows_test.cpp", "int main() { return 0; }\n")
    # A source no build compiles.
    tree.write("tests/app/forgotten_test.cpp", "int main() { return 1; }\n")
    tree.write("tests/wrap.sh", "#!/bin/sh\nexec \"$@\"\n", 0o755)
    tree.write("tests/app/helper.cpp", "int main() { return 0; }\n")
    tree.write("tests/app/program_test.cpp", """
        #include "support/peer.hpp"
        int main() { return kPeer[0] == 't' ? 0 : 1; }
        """)
    tree.write("tests/support/peer.hpp", """
        #pragma once
        // The peer the program starts.
        inline const char* kPeer = "tests/peers/fake/index.mjs";
        """)
    tree.write("tests/peers/fake/index.mjs", "import { answer } from '../lib/answer.mjs';\n")
    tree.write("tests/peers/lib/answer.mjs", "export const answer = 42;\n")
    # A table of cases in CMake that a script of cmake/ checks; a test that
    # carries no label and one whose label no list names.
    tree.write("tests/config/CMakeLists.txt", """
        foreach(value a b)
          add_test(NAME table_${value} COMMAND ${CMAKE_COMMAND} -P ${CMAKE_SOURCE_DIR}/cmake/check.cmake)
          set_tests_properties(table_${value} PROPERTIES LABELS table)
        endforeach()
        vk_test_depends(table cmake/check.cmake)
        add_test(NAME stray COMMAND ${CMAKE_COMMAND} -E true)
        add_test(NAME odd COMMAND ${CMAKE_COMMAND} -E true)
        set_tests_properties(odd PROPERTIES LABELS nobody)
        """)
    tree.write("cmake/check.cmake", "\n")
    tree.write("docs/unrelated.md", "\n")
    configured = tree.run("cmake", "-S", tree.root, "-B", tree.path("build"), "-G", "Ninja",
                          "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON")
    if configured.returncode != 0:
        raise AssertionError(configured.stdout + configured.stderr)
    # CTest names a test's program only once it exists.
    built = tree.run("cmake", "--build", tree.path("build"))
    if built.returncode != 0:
        raise AssertionError(built.stdout + built.stderr)


def lists(tree):
    shown = tree.run(tree.path("scripts/select-tests"), "--build-dir", tree.path("build"), "--list")
    if shown.returncode != 0:
        raise AssertionError(shown.stderr)
    found = {}
    for line in shown.stdout.splitlines():
        label, path = line.split("\t")
        found.setdefault(label, set()).add(os.path.relpath(path, tree.root))
    return found, shown.stdout


class Lists(unittest.TestCase):
    def test_each_list_names_what_its_tests_stand_on(self):
        tree = Tree(self)
        project(tree)
        found, _ = lists(tree)
        self.assertEqual(found["program_test"], {
            "build/bin/program_test", "build/bin/helper", "tests/app/program_test.cpp",
            "tests/app/helper.cpp",
            "tests/app/CMakeLists.txt", "tests/support/peer.hpp", "tests/peers/fake",
            "tests/peers/lib"})
        self.assertEqual(found["table"], {"tests/config/CMakeLists.txt", "cmake/check.cmake"})

    def test_what_the_inner_loop_could_miss_is_reported(self):
        tree = Tree(self)
        project(tree)
        # the check; what it reports
        cases = [
            ("--unlabelled", [
                "borrowed (labels: program_test): its program bin/other_test is on none of"
                " their lists",
                "wrapped (labels: program_test): its program bin/other_test is on none of"
                " their lists",
                "stray (labels: none)", "odd (labels: nobody)"]),
            ("--unbuilt", ["tests/app/forgotten_test.cpp"]),
        ]
        for check, reported in cases:
            with self.subTest(check):
                shown = tree.run(tree.path("scripts/select-tests"), "--build-dir",
                                 tree.path("build"), check)
                self.assertEqual(shown.returncode, 1, shown.stderr)
                self.assertEqual(shown.stdout.splitlines(), reported)


class Selection(unittest.TestCase):
    """After a green run: what one changed file reruns."""

    def setUp(self):
        self.tree = Tree(self)
        project(self.tree)
        found, listing = lists(self.tree)
        self.last_list = self.tree.write("build/last-list", listing)
        # Every item exists and is older than the green run's mark.
        then = time.time() - 100
        for paths in found.values():
            for relative in paths:
                path = self.tree.path(relative)
                if not os.path.exists(path):
                    self.tree.write(relative)
        for folder, _, files in os.walk(self.tree.root):
            for name in files + ["."]:
                os.utime(os.path.join(folder, name), (then, then))
        self.stamp = self.tree.write("build/stamp")
        os.utime(self.stamp, (then + 50, then + 50))

    def selected(self, last_list=None):
        shown = self.tree.run(self.tree.path("scripts/select-tests"), "--build-dir",
                              self.tree.path("build"), "--changed-since", self.stamp,
                              "--last-list", last_list or self.last_list)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        return shown.stdout.split()

    def test_a_changed_file_reruns_the_labels_that_stand_on_it(self):
        cases = [
            ("tests/config/CMakeLists.txt", ["table"]),  # a wrong expectation in a table
            ("cmake/check.cmake", ["table"]),
            ("tests/peers/lib/answer.mjs", ["program_test"]),  # imported by the peer
            ("tests/peers/fake/index.mjs", ["program_test"]),
            ("build/bin/helper", ["program_test"]),  # a program the test starts
            ("docs/unrelated.md", []),
        ]
        for relative, expected in cases:
            with self.subTest(relative):
                path = self.tree.path(relative)
                before = os.stat(path).st_mtime
                os.utime(path, None)
                try:
                    self.assertEqual(self.selected(), expected)
                finally:
                    os.utime(path, (before, before))

    def test_a_list_that_gained_an_item_reruns_its_label(self):
        with open(self.last_list, encoding="utf-8") as f:
            kept = [line for line in f if "tests/peers/lib" not in line]
        shorter = self.tree.write("build/shorter-list", "".join(kept))
        self.assertEqual(self.selected(shorter), ["program_test"])


if __name__ == "__main__":
    unittest.main()
