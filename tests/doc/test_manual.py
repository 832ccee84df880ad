# SPDX-License-Identifier: Apache-2.0
"""The manual page: man renders it without a warning, it carries every literal
the README's reference sections give (messages, protocol lines, commands), so
nothing is lost between the two, and its writer turns awkward Markdown into
text that roff shows as it stands."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get(
    "VINTREL_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
PAGE = os.environ.get("VINTREL_MANUAL_PAGE",
                      os.path.join(SOURCE_DIR, "build", "release", "doc", "vintrel-recorder.1"))
README = os.path.join(SOURCE_DIR, "README.md")
WRITER = os.path.join(SOURCE_DIR, "doc", "manpage.py")
TEMPLATE = os.path.join(SOURCE_DIR, "doc", "vintrel-recorder.1.in")

sys.path.insert(0, os.path.join(SOURCE_DIR, "doc"))
import manpage  # noqa: E402



def render(path, width=80):
    """What `man --warnings -l` shows, and what it warned about."""
    result = subprocess.run(
        ["man", "--warnings", "-l", path], capture_output=True, text=True,
        env=dict(os.environ, MANWIDTH=str(width), LC_ALL="C.UTF-8"))
    return result.returncode, result.stdout, result.stderr


def flat(text):
    return " ".join(text.split())


def literals(lines):
    """Every code span and every line of a code block in Markdown lines."""
    found, fenced = [], False
    for text in lines:
        if text.startswith("```"):
            fenced = not fenced
        elif fenced:
            if text.strip():
                found.append(text)
        else:
            # In a table, "\\|" is a "|" of the cell's text.
            if text.startswith("|"):
                text = text.replace("\\|", "|")
            found += re.findall(r"`([^`]+)`", text)
    return found


class RenderedPage(unittest.TestCase):
    def test_man_renders_it_without_a_warning(self):
        # At a terminal's usual width: narrower, a JSON line of the protocol
        # cannot be broken anywhere.
        status, text, warnings = render(PAGE, 80)
        self.assertEqual((status, warnings), (0, ""))
        self.assertIn("VINTREL-RECORDER(1)", text)

    def test_every_literal_of_the_readme_reference_is_on_the_page(self):
        # Wide, so that only README line breaks could split a literal.
        status, text, _ = render(PAGE, 250)
        self.assertEqual(status, 0)
        page = flat(text)
        with open(README, encoding="utf-8") as readme:
            sections = manpage.sections(readme.read())
        checked = 0
        for title in manpage.reference_sections(sections):
            for item in literals(sections[title]):
                if item.startswith("usage: ") or item.startswith("       vintrel-recorder "):
                    # The usage block is the synopsis, where placeholders are
                    # set in italics instead of angle brackets.
                    item = re.sub(r"<([^>]+)>", r"\1", item.replace("usage: ", ""))
                with self.subTest(literal=item):
                    self.assertIn(flat(item), page)
                checked += 1
        self.assertGreater(checked, 30)

    def test_the_message_lists_agree(self):
        # Every table of messages in the README (its first column headed
        # "Message"), in the same order on the page.
        with open(README, encoding="utf-8") as readme:
            sections = manpage.sections(readme.read())
        messages = []
        for title in manpage.reference_sections(sections):
            in_list = False
            for row in sections[title]:
                if not row.startswith("|"):
                    in_list = False
                elif re.match(r"\|\s*Message\s*\|", row):
                    in_list = True
                elif in_list:
                    message = re.match(r"\| `([^`]+)`", row.replace("\\|", "|"))
                    if message:
                        messages.append(message.group(1))
        self.assertGreater(len(messages), 5)
        _, text, _ = render(PAGE, 250)
        page = flat(text)
        position = 0
        for message in messages:
            with self.subTest(message=message):
                found = page.find(flat(message), position)
                self.assertNotEqual(found, -1, "missing, or out of the README's order")
                position = found


class Writer(unittest.TestCase):
    def write(self, readme):
        """The page the writer makes from a README, rendered, or its error."""
        with tempfile.TemporaryDirectory(prefix="vintrel-manual-") as folder:
            source = os.path.join(folder, "README.md")
            page = os.path.join(folder, "page.1")
            with open(source, "w", encoding="utf-8") as out:
                out.write(readme)
            made = subprocess.run(
                [sys.executable, WRITER, source, TEMPLATE, page, "VERSION=1", "DATE=2026-01-01",
                 "PRIVATE_LIBDIR=lib/x", "FROM_EXECUTABLE=../lib/x", "DOCDIR=share/doc/x"],
                capture_output=True, text=True)
            if made.returncode != 0:
                return made.returncode, made.stderr
            status, text, warnings = render(page, 250)
            self.assertEqual((status, warnings), (0, ""))
            return 0, flat(text)

    @staticmethod
    def readme(protocol):
        return ("# r\n\nIntro.\n\n## Command line\n\n```\nusage: r check\n```\n\n"
                "| Command | What |\n|---|---|\n| `check` | Checks. |\n\nExit status.\n\n"
                "## Output protocol\n\n" + protocol + "\n\n## Recording\n\nText.\n\n"
                "## Sound servers\n\nPulseAudio.\n")

    def test_text_that_roff_would_take_for_requests_or_escapes_stays_as_written(self):
        cases = [
            # (Markdown in the protocol section, what man must show)
            ("| Message | Then |\n|---|---|\n| `'quoted' at the start` | goes on |",
             "'quoted' at the start goes on"),
            ("A line\n.starting with a dot", "A line .starting with a dot"),
            ("Escapes: `\\t`, `\\\"`, `\\\\`, `\\u00XX`.", 'Escapes: \\t, \\", \\\\, \\u00XX.'),
            ("`--exclude-pid <pid>` and `a-b`", "--exclude-pid <pid> and a-b"),
            ("N ÷ 16 — not ASCII", "N ÷ 16 — not ASCII"),
            ("```\n.x 'y' \\z\n```", ".x 'y' \\z"),
            ("- one\n  continued\n- two", "• one continued • two"),
            ("[the link](#recording) and **bold**", "the link and bold"),
            ("| Line | When |\n|---|---|\n| `a \\| b` | c |", "a | b c"),
            ("### Sub part\n\nIts text.", "Sub part Its text."),
        ]
        for markdown, shown in cases:
            with self.subTest(markdown=markdown):
                status, page = self.write(self.readme(markdown))
                self.assertEqual(status, 0, page)
                self.assertIn(shown, page)

    def test_a_readme_without_a_reference_section_fails_the_build(self):
        status, message = self.write(self.readme("x").replace("## Output protocol", "## Other"))
        self.assertNotEqual(status, 0)
        self.assertIn('no section "## Output protocol"', message)


if __name__ == "__main__":
    unittest.main()
