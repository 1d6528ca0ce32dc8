"""What .ci/run runs, with scripts/test and the third-party cache's check
standing in for the real ones: every Linux leg, whatever became of the ones
before; the Windows leg on eight cores or more always, within CI's 90
minutes; on fewer only when its estimate fits the 40 minutes a run may take
there; never without a toolchain that can be had. Each leg gets a line at the
end (passed, failed, skipped and why), a failed leg fails the run, and the
last line says it all: the verdict, the legs that failed and a leg left out
with why, so a green run without the Windows leg does not read as a whole
one."""
import os
import sys
import time
import unittest

sys.dont_write_bytecode = True  # nothing of the run lands in the checkout
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture import Tree  # noqa: E402

# What .ci/run and the stand-ins need from the system, and nothing else (no
# toolchain of the machine's own).
TOOLS = ["bash", "dirname", "timeout", "cat", "env", "nproc", "id", "date"]
LINUX_LEGS = ["scripts/test --leg gcc", "scripts/test --leg tidy", "scripts/test --leg asan",
              "scripts/test --leg fuzz"]


def tree_with_stand_ins(test, toolchain=True, root=True):
    tree = Tree(test)
    tree.copy(".ci/run")
    # Each leg exits with VK_TEST_STATUS_<leg> (0 when unset).
    tree.write("scripts/test", """
        #!/usr/bin/env bash
        echo "scripts/test $*" >>"$VK_TEST_LOG"
        leg="${2:-${1#--}}"
        status="VK_TEST_STATUS_$leg"
        exit "${!status:-0}"
        """, 0o755)
    tree.write("scripts/windows/third-party", """
        #!/usr/bin/env bash
        [ "$1" = --check ] && exit "$VK_TEST_CACHED"
        """, 0o755)
    bin_dir = tree.path("bin")
    os.makedirs(bin_dir)
    for tool in TOOLS:
        for folder in ("/usr/bin", "/bin"):
            if os.path.exists(os.path.join(folder, tool)):
                os.symlink(os.path.join(folder, tool), os.path.join(bin_dir, tool))
                break
    if toolchain:
        for tool in ("x86_64-w64-mingw32-g++-posix", "wine64"):
            tree.write(f"bin/{tool}", "#!/bin/sh\n", 0o755)
    if not root:
        os.remove(os.path.join(bin_dir, "id"))
        tree.write("bin/id", "#!/bin/sh\necho 1000\n", 0o755)
        tree.write("bin/sudo", "#!/bin/sh\nexit 1\n", 0o755)
    return tree


def ci_run(tree, cores, cached, minutes_before=0, **env):
    """.ci/run on `cores` cores, its clock started `minutes_before` it (as if
    the Linux legs had taken that long)."""
    log = tree.path("log")
    open(log, "w").close()
    settings = {"PATH": tree.path("bin"), "VK_CI_CORES": str(cores), "VK_TEST_LOG": log,
                "VK_TEST_CACHED": "0" if cached else "1",
                "VK_CI_START": str(int(time.time()) - minutes_before * 60)}
    settings.update(env)
    done = tree.run(tree.path(".ci/run"), env=settings)
    with open(log, encoding="utf-8") as f:
        return done, f.read().splitlines()


def last_line(done):
    return done.stdout.splitlines()[-1] if done.stdout else ""


class WindowsLeg(unittest.TestCase):
    def test_the_leg_runs_where_it_fits_and_says_why_where_not(self):
        tree = tree_with_stand_ins(self)
        # cores, third-party libraries cached, minutes the Linux legs took,
        # runs, words of the reason
        cases = [
            (8, False, 37, True, None),  # 15 more of 90
            (32, True, 0, True, None),
            (4, True, 20, True, None),  # 12 more of 40
            (4, False, 20, False, "30 minutes on 4 cores, and the Linux legs took 20 of the 40"),
            (2, True, 34, False, "24 minutes on 2 cores, and the Linux legs took 34 of the 40"),
            (8, True, 85, False, "6 minutes on 8 cores, and the Linux legs took 85 of the 90"),
        ]
        for cores, cached, minutes, runs, reason in cases:
            with self.subTest(cores=cores, cached=cached, minutes=minutes):
                done, log = ci_run(tree, cores, cached, minutes)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertEqual(log[:4], LINUX_LEGS)
                self.assertEqual("scripts/test --windows" in log, runs, done.stdout)
                if reason:
                    self.assertIn("-- Windows leg: skipped: ", done.stdout)
                    self.assertIn(reason, done.stdout)
                    self.assertRegex(last_line(done),
                                     "^-- .ci/run: passed, without the Windows leg: .*" + reason)
                else:
                    self.assertIn("-- Windows leg: passed", done.stdout)
                    self.assertEqual(last_line(done), "-- .ci/run: passed, every leg ran")

    def test_the_switch_decides_over_the_estimate(self):
        tree = tree_with_stand_ins(self)
        done, log = ci_run(tree, 2, False, VK_CI_WINDOWS="1")
        self.assertIn("scripts/test --windows", log)
        done, log = ci_run(tree, 16, True, VK_CI_WINDOWS="0")
        self.assertNotIn("scripts/test --windows", log)
        self.assertIn("VK_CI_WINDOWS=0", done.stdout)
        self.assertEqual(last_line(done),
                         "-- .ci/run: passed, without the Windows leg: VK_CI_WINDOWS=0")

    def test_every_leg_runs_and_any_failed_one_fails_the_run(self):
        tree = tree_with_stand_ins(self)
        # the legs that fail; what the summary says of each leg; the last line
        cases = [
            ({}, {"g++ suite": "passed", "clang-tidy": "passed", "sanitizer suite": "passed",
                  "fuzzing": "passed", "Windows leg": "passed"},
             "passed, every leg ran"),
            ({"gcc": 8}, {"g++ suite": "failed (exit status 8)", "clang-tidy": "passed",
                          "sanitizer suite": "passed", "fuzzing": "passed",
                          "Windows leg": "passed"},
             "failed (g++ suite), every leg ran"),
            ({"tidy": 1, "fuzz": 2}, {"g++ suite": "passed", "clang-tidy": "failed (exit status 1)",
                                      "sanitizer suite": "passed",
                                      "fuzzing": "failed (exit status 2)",
                                      "Windows leg": "passed"},
             "failed (clang-tidy, fuzzing), every leg ran"),
            ({"asan": 1, "windows": 3}, {"g++ suite": "passed", "clang-tidy": "passed",
                                         "sanitizer suite": "failed (exit status 1)",
                                         "fuzzing": "passed",
                                         "Windows leg": "failed (exit status 3)"},
             "failed (sanitizer suite, Windows leg), every leg ran"),
        ]
        for failing, said, verdict in cases:
            with self.subTest(failing=failing):
                statuses = {f"VK_TEST_STATUS_{leg}": str(s) for leg, s in failing.items()}
                done, log = ci_run(tree, 8, True, **statuses)
                self.assertEqual(log, LINUX_LEGS + ["scripts/test --windows"], done.stdout)
                lines = done.stdout.splitlines()
                for name, outcome in said.items():
                    self.assertEqual([line for line in lines if line.startswith(f"-- {name}:")],
                                     [f"-- {name}: {outcome}"], done.stdout)
                self.assertEqual(done.returncode, 1 if failing else 0, done.stdout)
                self.assertEqual(last_line(done), f"-- .ci/run: {verdict}")

    def test_a_failed_linux_leg_does_not_keep_a_skipped_windows_leg_quiet(self):
        tree = tree_with_stand_ins(self)
        done, log = ci_run(tree, 2, False, 30, VK_TEST_STATUS_gcc="1")
        self.assertEqual(log, LINUX_LEGS)
        self.assertEqual(done.returncode, 1)
        self.assertIn("-- g++ suite: failed", done.stdout)
        self.assertIn("-- Windows leg: skipped: with its third-party libraries built first",
                      done.stdout)
        self.assertRegex(last_line(done), r"^-- .ci/run: failed \(g\+\+ suite\), without the "
                         "Windows leg: with its third-party libraries built first")

    def test_a_toolchain_that_cannot_be_installed_skips_the_leg(self):
        tree = tree_with_stand_ins(self, toolchain=False, root=False)
        done, log = ci_run(tree, 8, True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("scripts/test --windows", log)
        self.assertIn("cannot be installed without root", done.stdout)
        self.assertRegex(last_line(done), "^-- .ci/run: passed, without the Windows leg: .*"
                         "cannot be installed without root")


if __name__ == "__main__":
    unittest.main()
