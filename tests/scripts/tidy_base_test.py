"""Which files scripts/tidy checks (--list), in a small repository of its own:
on main every C++ file changed since the commit .ci/tidy-base names, over
all the commits of a landing; on a branch what it adds to main. And its
verdict on what a stand-in clang-tidy does: a finding fails it, and so does
a clang-tidy that fails with nothing to show, crashes or cannot start."""
import json
import os
import sys
import unittest

sys.dont_write_bytecode = True  # nothing of the run lands in the checkout
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture import Tree  # noqa: E402

GIT = {"GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@example.org", "GIT_COMMITTER_NAME": "t",
       "GIT_COMMITTER_EMAIL": "t@example.org", "GIT_CONFIG_GLOBAL": os.devnull,
       "GIT_CONFIG_NOSYSTEM": "1"}
SOURCES = ["src/a.cpp", "src/b.cpp", "src/c.cpp", "src/d.cpp"]


class Repository:
    def __init__(self, test):
        self.test = test
        self.tree = Tree(test)
        self.tree.copy("scripts/tidy")
        self.tree.write(".gitignore", "build/\n")
        for source in SOURCES:
            self.tree.write(source, "int f() { return 0; }\n")
        self.tree.write("build/compile_commands.json", json.dumps(
            [{"directory": self.tree.root, "file": source, "command": "c++ -c " + source}
             for source in SOURCES]))
        self.git("init", "-q", "-b", "main")
        self.green = self.commit("the last green commit")

    def git(self, *args):
        done = self.tree.run("git", *args, env=GIT)
        self.test.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.strip()

    def commit(self, message, changed=(), text="int f() { return 1; }\n"):
        for path in changed:
            self.tree.write(path, text)
        self.git("add", "-A")
        self.git("commit", "-q", "--allow-empty", "-m", message)
        return self.git("rev-parse", "HEAD")

    def checked(self):
        """The base and the files `scripts/tidy --list` names, or its error."""
        done = self.tree.run(self.tree.path("scripts/tidy"), "--list", env=GIT)
        if done.returncode != 0:
            return None, done.stderr
        lines = done.stdout.splitlines()
        base = [line.split()[1] for line in lines if line.startswith("base ")]
        files = [line.split()[1] for line in lines if line.startswith("check ")]
        return (base[0] if base else None), files


class TidyBase(unittest.TestCase):
    def test_on_main_every_commit_since_the_recorded_base_is_covered(self):
        repo = Repository(self)
        repo.commit("first of the landing", ["src/a.cpp"])
        repo.commit("second of the landing", ["src/b.cpp"])
        repo.commit("the base moved; docs", ["docs/x.md", ".ci/tidy-base"],
                    f"# comment\n{repo.green}\n")
        # The last commit changed no C++ file; the landing's two are checked.
        base, files = repo.checked()
        self.assertEqual(base, repo.green[:len(base or "")])
        self.assertEqual(files, ["src/a.cpp", "src/b.cpp"])
        # So does a detached clone of main, as CI may make.
        repo.git("checkout", "-q", "--detach", "main")
        self.assertEqual(repo.checked()[1], ["src/a.cpp", "src/b.cpp"])

        # A branch: what it adds to main, whatever main landed before.
        repo.git("checkout", "-q", "-b", "topic")
        repo.commit("on the branch", ["src/c.cpp"])
        self.assertEqual(repo.checked()[1], ["src/c.cpp"])
        # Uncommitted changes count too.
        repo.tree.write("src/d.cpp", "int f() { return 2; }\n")
        self.assertEqual(repo.checked()[1], ["src/c.cpp", "src/d.cpp"])

    def test_without_a_recorded_base_main_checks_its_last_commit(self):
        repo = Repository(self)
        repo.commit("one", ["src/a.cpp"])
        repo.commit("two", ["src/b.cpp"])
        self.assertEqual(repo.checked()[1], ["src/b.cpp"])

    def test_a_base_outside_the_history_stops_it(self):
        repo = Repository(self)
        repo.commit("a base no one has", [".ci/tidy-base"],
                    "0123456789abcdef0123456789abcdef01234567\n")
        base, error = repo.checked()
        self.assertIsNone(base)
        self.assertIn("no commit of this history", error)


# A clang-tidy that does what FAKE_TIDY says with the file it is given.
FAKE_TIDY = """#!/bin/sh
[ "$1" = --version ] && { echo "LLVM version 14.0.6"; exit 0; }
for file; do :; done
file="$PWD/$file"
case "$FAKE_TIDY" in
  clean) exit 0 ;;
  warning) echo "$file:1:5: warning: f is odd [readability-odd]"; exit 0 ;;
  compile-error) echo "$file:1:5: error: unknown type name [clang-diagnostic-error]"; exit 1 ;;
  silent-error) echo "Error while processing $file."; exit 1 ;;
  crash) echo "Stack dump:"; kill -SEGV $$ ;;
  warning-then-crash) echo "$file:1:5: warning: f is odd [readability-odd]"; kill -SEGV $$ ;;
esac
"""


class TidyVerdict(unittest.TestCase):
    def test_it_passes_only_when_clang_tidy_ran_and_found_nothing(self):
        repo = Repository(self)
        bin_dir = repo.tree.path("fake-bin")
        repo.tree.write("fake-bin/clang-tidy-14", FAKE_TIDY, 0o755)
        path = f"{bin_dir}:{os.environ['PATH']}"
        # what the stand-in does; the exit status of scripts/tidy; what it says
        cases = [
            ("clean", 0, "tidy: no findings"),
            ("warning", 1, "1 finding(s) in the files checked"),
            ("compile-error", 1, "1 finding(s) in the files checked"),
            ("silent-error", 1, "clang-tidy failed on src/a.cpp (exit status 1)"),
            ("crash", 1, "clang-tidy failed on src/a.cpp (exit status 139)"),
            ("warning-then-crash", 1, "clang-tidy failed on src/a.cpp (exit status 139)"),
        ]
        for mode, status, said in cases:
            with self.subTest(mode=mode):
                done = repo.tree.run(repo.tree.path("scripts/tidy"), "src/a.cpp",
                                     env={"PATH": path, "FAKE_TIDY": mode})
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                self.assertIn(said, done.stdout + done.stderr)
        # One that cannot start: its interpreter is missing.
        repo.tree.write("fake-bin/clang-tidy-14", "#!/nonexistent/sh\n", 0o755)
        done = repo.tree.run(repo.tree.path("scripts/tidy"), "src/a.cpp", env={"PATH": path})
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn("clang-tidy failed on src/a.cpp (exit status 12", done.stderr)


if __name__ == "__main__":
    unittest.main()
