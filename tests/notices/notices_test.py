#!/usr/bin/env python3
"""scripts/notices against modified copies of what it reads: the notices
file, the SHA256SUMS of third_party/, the page's lock file and the list of
the npm packages the page takes. The repository as it stands passes; a
removed entry, a part added without one, an entry whose part is gone and a
licence text changed by hand each fail with a line that says so.
"""
import contextlib
import importlib.machinery
import importlib.util
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NOTICES_TOOL = os.path.join(REPO, "scripts", "notices")
LOCK = os.path.join(REPO, "src", "modules", "webapp", "assets", "package-lock.json")
RULE = "=" * 72


def load_notices():
    loader = importlib.machinery.SourceFileLoader("notices", NOTICES_TOOL)
    spec = importlib.util.spec_from_loader("notices", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


notices = load_notices()


def drop_entry(text, title):
    """The notices text without the entry titled TITLE (and its contents line)."""
    start = text.index(f"{RULE}\n{title}\n{RULE}\n")
    nxt = text.find(f"\n{RULE}\n", start + 2 * len(RULE) + len(title) + 3)
    end = len(text) if nxt < 0 else nxt + 1
    # the numbers of the contents stay as they were: the check reads entries
    text = re.sub(rf"^ *\d+\. {re.escape(title)} \(.*\)\n", "", text, flags=re.M)
    return text[:start] + text[end:] if start < len(text) else text


def edit(path, fn):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    with open(path, "w", encoding="utf-8") as f:
        f.write(fn(text))


# name, change(dir), what the check must say (None: it passes)
CASES = [
    ("as committed", lambda d: None, None),
    ("an entry of a linked part removed",
     lambda d: edit(d.notices, lambda t: drop_entry(t, "Opus 1.5.2")),
     "has no entry for Opus 1.5.2 (Taken from: third_party/win/opus-1.5.2.tar.gz)"),
    ("an entry of a part of the page removed",
     lambda d: edit(d.notices, lambda t: drop_entry(t, "Popper 2.11.8")),
     "has no entry for Popper 2.11.8 (Taken from: npm package @popperjs/core 2.11.8)"),
    ("a tarball added to third_party without an entry",
     lambda d: edit(d.sums("win"), lambda t: t + "0" * 64 + "  zlib-1.3.1.tar.gz\n"),
     "third_party/win/zlib-1.3.1.tar.gz (third_party/win/SHA256SUMS) has no entry"),
    ("a package the page takes without an entry",
     lambda d: edit(d.packages, lambda t: t + "left-pad\n"),
     "npm package left-pad is in the page but has no entry"),
    ("an entry whose tarball is no longer there",
     lambda d: edit(d.sums("win"), lambda t: re.sub(r".*opus-1\.5\.2\.tar\.gz\n", "", t)),
     "the entry of Opus names third_party/win/opus-1.5.2.tar.gz, which no SHA256SUMS lists"),
    ("an entry whose package the page no longer takes",
     lambda d: edit(d.packages, lambda t: t.replace("handlebars\n", "")),
     "the entry of npm package handlebars names a package the page no longer takes"),
    ("an entry naming a part the files never had",
     lambda d: edit(d.notices, lambda t: t + f"{RULE}\nSpeex 1.2.1\n{RULE}\n"
                    "Taken from: third_party/win/speex-1.2.1.tar.gz\n"),
     "the entry Speex 1.2.1 names third_party/win/speex-1.2.1.tar.gz, which the plug-in "
     "files no longer contain"),
    ("a package moved to another version by the lock file",
     lambda d: edit(d.lock, lambda t: t.replace('"version": "5.3.9"', '"version": "5.3.10"')),
     "npm package bootstrap: node_modules holds 5.3.9, the lock file names 5.3.10"),
    ("a licence text changed by hand",
     lambda d: edit(d.notices, lambda t: t.replace("Apache License", "Apache Licence", 1)),
     "THIRD_PARTY_NOTICES.txt is not what scripts/notices --write makes"),
]


class Copies:
    """Copies of what the check reads, in a folder of their own."""

    def __init__(self, root, packages):
        self.root = root
        self.notices = os.path.join(root, "THIRD_PARTY_NOTICES.txt")
        shutil.copy(os.path.join(REPO, "THIRD_PARTY_NOTICES.txt"), self.notices)
        self.sums_dir = os.path.join(root, "third_party")
        for group in os.listdir(os.path.join(REPO, "third_party")):
            src = os.path.join(REPO, "third_party", group, "SHA256SUMS")
            if os.path.isfile(src):
                os.makedirs(os.path.join(self.sums_dir, group))
                shutil.copy(src, self.sums(group))
        self.lock = os.path.join(root, "package-lock.json")
        shutil.copy(LOCK, self.lock)
        self.packages = os.path.join(root, "page-packages.txt")
        with open(self.packages, "w", encoding="utf-8") as f:
            f.write(packages)

    def sums(self, group):
        return os.path.join(self.sums_dir, group, "SHA256SUMS")

    def check(self):
        """The check's status and what it said, run in this process (the
        tarballs are then read once for all the cases)."""
        err = io.StringIO()
        with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
            status = notices.main(["--check", "--notices", self.notices,
                                   "--sums-dir", self.sums_dir, "--lock", self.lock,
                                   "--page-packages", self.packages])
        return status, err.getvalue()


class Notices(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # what the page really takes, worked out once by its own tools
        r = subprocess.run(["node", os.path.join(REPO, "scripts", "page-packages.mjs")],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError("scripts/page-packages.mjs failed:\n" + r.stderr)
        cls.packages = r.stdout

    def test_the_page_takes_its_packages_and_not_the_build_tools(self):
        names = self.packages.split()
        for name in ("bootstrap", "@popperjs/core", "handlebars", "@fontsource/roboto-mono",
                     "@fortawesome/free-solid-svg-icons"):
            self.assertIn(name, names)
        # the build's tools, and what only handlebars' compiler needs
        for name in ("esbuild", "sass", "source-map", "uglify-js", "minimist"):
            self.assertNotIn(name, names)

    def test_the_repository_passes(self):
        # the command itself, on the files as they stand
        with tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
            f.write(self.packages)
            f.flush()
            r = subprocess.run([sys.executable, NOTICES_TOOL, "--page-packages", f.name],
                               capture_output=True, text=True)
        self.assertEqual(0, r.returncode, r.stderr)

    def test_cases(self):
        for name, change, says in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                d = Copies(root, self.packages)
                change(d)
                status, said = d.check()
                if says is None:
                    self.assertEqual(0, status, said)
                else:
                    self.assertEqual(1, status, said)
                    self.assertIn(says, said)


if __name__ == "__main__":
    unittest.main(verbosity=2)
