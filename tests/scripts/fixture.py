"""What the tests of scripts/ share: a small checkout of their own, with the
scripts under test copied in (a script finds the checkout from its own
place), and bounded runs of its commands."""
import os
import shutil
import subprocess
import tempfile
import textwrap

CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Only a hang reaches it.
BOUND = 120
# What every script sources to read its arguments.
ARGS = "scripts/lib/args.sh"


class Tree:
    """A temporary checkout; removed with the test."""

    def __init__(self, test):
        self.root = tempfile.mkdtemp(prefix="vk-scripts-test-")
        test.addCleanup(shutil.rmtree, self.root, True)

    def path(self, relative):
        return os.path.join(self.root, relative)

    def write(self, relative, text="", mode=None):
        path = self.path(relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(text).lstrip("\n"))
        if mode is not None:
            os.chmod(path, mode)
        return path

    def copy(self, relative):
        """The checkout's own file, at the same place of this tree; a script
        brings the helper every script sources."""
        path = self.path(relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copy2(os.path.join(CHECKOUT, relative), path)
        if relative.startswith(("scripts/", ".ci/")) and relative != ARGS:
            self.copy(ARGS)
        return path

    def run(self, *command, env=None, cwd=None):
        merged = dict(os.environ)
        merged.update(env or {})
        return subprocess.run(list(command), cwd=cwd or self.root, env=merged, text=True,
                              capture_output=True, timeout=BOUND, check=False)
