"""scripts/fuzz --smoke, the fuzzing leg of CI, on stand-in entries that
answer as libFuzzer does: each entry is asked for a fixed number of runs
from a fixed seed, so the verdict does not depend on the machine's speed;
an entry that ends calmly before its runs were made (libFuzzer's way at its
time limit) fails the leg, said as such, as does one that crashed."""
import os
import sys
import unittest

sys.dont_write_bytecode = True  # nothing of the run lands in the checkout
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture import Tree  # noqa: E402

# How each stand-in entry ends: what it prints, then its exit status. $runs
# is the -runs=N it was given.
ENDINGS = {
    "made_its_runs": ('echo "#$runs DONE cov: 7 ft: 9"; echo "Done $runs runs in 2 second(s)"', 0),
    "cut_short": ('echo "Done 1790 runs in 900 second(s)"', 0),
    "said_nothing": (":", 0),
    "crashed": ('echo "==7==ERROR: AddressSanitizer: heap-buffer-overflow"', 1),
}


def smoke_tree(test):
    tree = Tree(test)
    tree.copy("scripts/fuzz")
    # The build's only part the script needs besides its entries; building
    # is a stand-in's.
    tree.write("bin/cmake", "#!/bin/sh\n", 0o755)
    tree.write("build/fuzz/targets.txt", "".join(f"{name} -\n" for name in ENDINGS))
    for name, (prints, status) in ENDINGS.items():
        tree.write(f"build/fuzz/fuzz-{name}", f"""
            #!/bin/sh
            echo "$*" >"{tree.path(f'{name}.args')}"
            runs=0
            for option in "$@"; do
              case "$option" in -runs=*) runs="${{option#-runs=}}" ;; esac
            done
            {prints}
            exit {status}
            """, 0o755)
    return tree


def smoke(tree, *entries, **env):
    settings = {"PATH": tree.path("bin") + os.pathsep + os.environ["PATH"]}
    settings.update(env)
    return tree.run(tree.path("scripts/fuzz"), "--build-dir", tree.path("build"), "--smoke",
                    "-j", "2", *entries, env=settings)


class FuzzSmoke(unittest.TestCase):
    def test_an_entry_passes_only_when_it_made_every_run(self):
        tree = smoke_tree(self)
        # entry; whether the leg passes; what the output says of it
        cases = [
            ("made_its_runs", True, "made_its_runs: ok (#4000 cov: 7 ft: 9)"),
            ("cut_short", False, "cut_short: FAILED: the 900 s bound stopped it after 1790 of its "
                                 "4000 runs"),
            ("said_nothing", False, "said_nothing: FAILED: the 900 s bound stopped it after an "
                                    "unknown number of its 4000 runs"),
            ("crashed", False, "crashed: FAILED (status 1)"),
        ]
        for entry, passes, said in cases:
            with self.subTest(entry=entry):
                done = smoke(tree, entry)
                self.assertEqual(done.returncode, 0 if passes else 1, done.stdout + done.stderr)
                self.assertIn(said, done.stdout + done.stderr)

    def test_one_failed_entry_fails_the_leg_beside_those_that_passed(self):
        done = smoke(smoke_tree(self))
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn("made_its_runs: ok", done.stdout)
        self.assertIn("fuzz: failures in", done.stderr)
        for entry in ("cut_short", "said_nothing", "crashed"):
            self.assertIn(entry, done.stderr.splitlines()[-1])

    def test_each_entry_is_asked_for_the_same_runs_from_the_same_seed(self):
        tree = smoke_tree(self)
        for env, runs, seed in [({}, "4000", "1"),
                                ({"VK_FUZZ_SMOKE_RUNS": "250", "VK_FUZZ_SMOKE_SEED": "9"},
                                 "250", "9")]:
            with self.subTest(env=env):
                done = smoke(tree, "made_its_runs", **env)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                with open(tree.path("made_its_runs.args"), encoding="utf-8") as f:
                    options = f.read().split()
                self.assertIn(f"-runs={runs}", options)
                self.assertIn(f"-seed={seed}", options)

    def test_a_seed_libfuzzer_would_take_as_random_is_refused(self):
        tree = smoke_tree(self)
        for env in ({"VK_FUZZ_SMOKE_SEED": "0"}, {"VK_FUZZ_SMOKE_RUNS": "many"}):
            with self.subTest(env=env):
                done = smoke(tree, "made_its_runs", **env)
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertFalse(os.path.exists(tree.path("made_its_runs.args")))


if __name__ == "__main__":
    unittest.main()
