"""The link checker itself: it must find what is broken, and only that."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import doc_links  # noqa: E402


class DocLinksTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = self.folder.name
        os.makedirs(os.path.join(self.root, "docs"))
        self.write("docs/page.md", "# A page\n\n## The Standalone's `audio` device\n\n## Twice\n\n## Twice\n")
        self.write("docs/picture.png", "")

    def tearDown(self):
        self.folder.cleanup()

    def write(self, name, text):
        with open(os.path.join(self.root, name), "w", encoding="utf-8") as f:
            f.write(text)

    def broken(self, line):
        self.write("README.md", "# Top\n\n" + line + "\n")
        return [target for _, target, _ in doc_links.broken_links(os.path.join(self.root, "README.md"))]

    def test_links_that_resolve(self):
        for line in ["[page](docs/page.md)",
                     "![picture](docs/picture.png)",
                     "[folder](docs/)",
                     "[heading](docs/page.md#the-standalones-audio-device)",
                     "[second of two](docs/page.md#twice-1)",
                     "[here](#top)",
                     "[web](https://example.org/nowhere.md)",
                     "`[in code](missing.md)`",
                     "```\n[in a fence](missing.md)\n```"]:
            with self.subTest(line=line):
                self.assertEqual(self.broken(line), [])

    def test_links_that_do_not(self):
        for line, target in [("[gone](docs/gone.md)", "docs/gone.md"),
                             ("[no heading](docs/page.md#nowhere)", "docs/page.md#nowhere"),
                             ("[third of two](docs/page.md#twice-2)", "docs/page.md#twice-2"),
                             ("[no heading here](#nowhere)", "#nowhere"),
                             ("[anchor in a picture](docs/picture.png#x)", "docs/picture.png#x"),
                             ("text [ok](docs/page.md) and [gone](gone.png)", "gone.png")]:
            with self.subTest(line=line):
                self.assertEqual(self.broken(line), [target])

    def test_main_fails_on_a_broken_link_in_docs(self):
        self.write("README.md", "[page](docs/page.md)\n")
        self.assertEqual(doc_links.main(["doc_links.py", self.root]), 0)
        self.write("docs/other.md", "[back](../README.md#missing)\n")
        self.assertEqual(doc_links.main(["doc_links.py", self.root]), 1)


if __name__ == "__main__":
    unittest.main()
