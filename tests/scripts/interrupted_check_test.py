"""A layer check that scripts/test started and that is interrupted (^C, CI
cancelling the run, a closed terminal) leaves nothing in the temporary
folder: the lexer's dump of every token of src/ is tens of megabytes. The
check here is a stand-in that writes such a dump and then waits to be
interrupted."""
import os
import signal
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True  # nothing of the run lands in the checkout
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture import BOUND, Tree  # noqa: E402

READY = "the check is lexing"


def tree_with_a_slow_check(test):
    tree = Tree(test)
    tree.copy("scripts/test")
    tree.write("scripts/setup", "#!/bin/sh\n", 0o755)
    tree.write("bin/git", "#!/bin/sh\n", 0o755)
    tree.write("bin/clang-format", "#!/bin/sh\n", 0o755)
    tree.write("bin/cmake", f"""
        #!/bin/sh
        head -c 100000 /dev/zero >"${{TMPDIR:-/tmp}}/vk-layer-tokens-stand-in"
        echo "{READY}"
        exec sleep {BOUND * 2}
        """, 0o755)
    os.makedirs(tree.path("tmp"))
    return tree


class InterruptedCheck(unittest.TestCase):
    def test_nothing_is_left_behind_whatever_ends_the_run(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                tree = tree_with_a_slow_check(self)
                env = dict(os.environ, PATH=tree.path("bin") + os.pathsep + os.environ["PATH"],
                           TMPDIR=tree.path("tmp"))
                run = subprocess.Popen([tree.path("scripts/test"), "--leg", "gcc"], env=env,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                       start_new_session=True)
                try:
                    shown = []
                    for line in run.stdout:
                        shown.append(line)
                        if line.strip() == READY:
                            break
                    self.assertIn(READY + "\n", shown)
                    self.assertTrue(os.listdir(tree.path("tmp")), "the stand-in wrote no dump")
                    # As a terminal or CI sends it: to the whole group.
                    os.killpg(run.pid, sig)
                    run.communicate(timeout=BOUND)
                finally:
                    if run.poll() is None:
                        os.killpg(run.pid, signal.SIGKILL)
                        run.wait()
                self.assertNotEqual(run.returncode, 0)
                self.assertEqual(os.listdir(tree.path("tmp")), [])


if __name__ == "__main__":
    unittest.main()
