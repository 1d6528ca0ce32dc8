"""Every script of scripts/ and .ci/ (each executable file there, found by
listing the folders) answers --help and -h with its usage and does nothing
else, and refuses an argument it does not take with its usage and exit
status 2, before it starts anything. Each runs in a copy of the folders
whose PATH puts first stand-ins for what installing, configuring, building
or testing would start (apt-get, sudo, cmake, ctest, ...): a stand-in that
is run records it and fails, and the copy's files, home and temporary
folder must be left as they were."""
import os
import re
import shutil
import sys
import unittest

sys.dont_write_bytecode = True  # nothing of the run lands in the checkout
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture import CHECKOUT, Tree  # noqa: E402

# What a script would start to do its work.
STARTS_WORK = ["apt", "apt-get", "dpkg", "dpkg-query", "sudo", "cmake", "ctest", "ninja", "make",
               "npm", "node", "git", "gcc", "g++", "clang", "clang++", "clang-format",
               "clang-tidy", "taskset", "timeout", "xvfb-run", "Xvfb", "wine", "wine64",
               "wineserver", "x86_64-w64-mingw32-gcc-posix", "x86_64-w64-mingw32-g++-posix",
               "dpkg-deb", "openssl"]


def scripts():
    """The executable files of scripts/ and .ci/, relative to the checkout."""
    found = []
    for folder in ("scripts", ".ci"):
        for parent, _, names in os.walk(os.path.join(CHECKOUT, folder)):
            for name in names:
                path = os.path.join(parent, name)
                if os.access(path, os.X_OK):
                    found.append(os.path.relpath(path, CHECKOUT))
    return sorted(found)


def usage_line(script):
    """A line that shows how to call `script`: a synopsis or "usage: ..."."""
    return re.compile(r"^\s*(usage:\s*)?" + re.escape(script) + r"(\s|$)", re.M)


class Sandbox:
    """A copy of scripts/ and .ci/ with the stand-ins first on its PATH."""

    def __init__(self, test):
        self.tree = Tree(test)
        for folder in ("scripts", ".ci"):
            shutil.copytree(os.path.join(CHECKOUT, folder), self.tree.path(folder),
                            ignore=shutil.ignore_patterns("__pycache__"))
        self.log = self.tree.path("started.log")
        for tool in STARTS_WORK:
            self.tree.write(f"stand-ins/{tool}", f"""
                #!/bin/sh
                echo "{tool} $*" >>'{self.log}'
                exit 97
                """, 0o755)
        for folder in ("home/.cache", "tmp"):
            os.makedirs(self.tree.path(folder))
        self.env = {"PATH": self.tree.path("stand-ins") + os.pathsep + os.environ["PATH"],
                    "HOME": self.tree.path("home"), "XDG_CACHE_HOME": self.tree.path("home/.cache"),
                    "TMPDIR": self.tree.path("tmp"), "PYTHONDONTWRITEBYTECODE": "1"}

    def files(self):
        listed = {}
        for parent, folders, names in os.walk(self.tree.root):
            for name in folders + names:
                path = os.path.join(parent, name)
                status = os.lstat(path)
                listed[os.path.relpath(path, self.tree.root)] = (status.st_size, status.st_mtime_ns)
        return listed

    def run(self, test, script, *args):
        """Runs `script` with `args`; fails `test` when it started anything."""
        before = self.files()
        done = self.tree.run(self.tree.path(script), *args, env=self.env)
        started = ""
        if os.path.exists(self.log):
            with open(self.log, encoding="utf-8") as f:
                started = f.read()
            os.remove(self.log)
        test.assertEqual(started, "", f"{script} {' '.join(args)} started work")
        changed = {path for path, state in self.files().items() ^ before.items()}
        test.assertEqual(changed, set(), f"{script} {' '.join(args)} changed files")
        return done


# Words each script must refuse, beside an option no script has.
REFUSED = [
    ("scripts/test", ["--quick", "--bogus"]),
    ("scripts/test", ["--stress", "--leg", "asan"]),
    ("scripts/test", ["--leg", "gcc", "--quick"]),
    ("scripts/test", ["--leg"]),
    ("scripts/test", ["--leg", "windows"]),
    ("scripts/test", ["--windows", "--quick"]),
    (".ci/run", ["--leg", "gcc"]),
    ("scripts/setup", ["--windows", "--windows"]),
    ("scripts/bench", ["--benchmark_filter=unlock", "unlock"]),
    ("scripts/bench", ["--repetitions=none"]),
    ("scripts/fuzz", ["--time"]),
    ("scripts/fuzz", ["-j", "0"]),
    ("scripts/fuzz", ["--smoke", "--list"]),
    ("scripts/fuzz", ["--smoke", "-t", "60"]),
    ("scripts/fuzz", ["--seed", "json_reader"]),
    ("scripts/fuzz", ["--build-dir", "no-such-folder"]),
    ("scripts/run", ["invoke"]),
    ("scripts/package", ["--no-build"]),
    ("scripts/package", ["--key", "key.txt", "--out"]),
    ("scripts/tidy", ["--base"]),
    ("scripts/tidy", ["--all", "src/a.cpp"]),
    ("scripts/tidy", ["--base", "HEAD~", "src/a.cpp"]),
    ("scripts/windows/test", ["--quick"]),
    ("scripts/windows/third-party", ["--check", "--print-prefixes"]),
    ("scripts/windows/wine-run", ["wine64"]),
    ("scripts/select-tests", ["--list", "--unbuilt"]),
    ("scripts/check-docs", ["--build-dir"]),
]


class ScriptArguments(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scripts = scripts()

    def setUp(self):
        self.sandbox = Sandbox(self)

    def test_the_listing_finds_the_scripts(self):
        # The control: a listing that found nothing would pass every test below.
        for script in ("scripts/test", ".ci/run", "scripts/windows/test"):
            self.assertIn(script, self.scripts)
        self.assertNotIn("scripts/lib/args.sh", self.scripts)

    def test_help_shows_the_usage_and_starts_nothing(self):
        for script in self.scripts:
            for flag in ("--help", "-h"):
                with self.subTest(script=script, flag=flag):
                    done = self.sandbox.run(self, script, flag)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertRegex(done.stdout, usage_line(script))
                    self.assertEqual(done.stderr, "")

    def test_help_among_other_words_still_only_helps(self):
        for script, args in [("scripts/test", ["--quick", "--help"]), (".ci/run", ["-h"]),
                             ("scripts/fuzz", ["--smoke", "--help"]),
                             ("scripts/run", ["--invoke", "--help"]),
                             ("scripts/bench", ["--quick", "-h"])]:
            with self.subTest(script=script, args=args):
                done = self.sandbox.run(self, script, *args)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertRegex(done.stdout, usage_line(script))

    def test_an_unknown_option_is_refused_with_the_usage(self):
        for script in self.scripts:
            with self.subTest(script=script):
                self.assert_refused(script, ["--no-such-option"])

    def test_words_a_script_does_not_take_are_refused(self):
        for script, args in REFUSED:
            with self.subTest(script=script, args=args):
                self.assertIn(script, self.scripts)
                self.assert_refused(script, args)

    def assert_refused(self, script, args):
        done = self.sandbox.run(self, script, *args)
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        self.assertRegex(done.stderr, re.compile(r"^usage: " + re.escape(script), re.M))


if __name__ == "__main__":
    unittest.main()
