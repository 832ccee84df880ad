#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the manual page vintrel-recorder(1) from the README, so the two
cannot drift apart: the README's reference sections (the command line, the
output protocol with its messages, recording, the sound servers) become the
page's sections, and the template adds what only a manual page has.

    doc/manpage.py README.md TEMPLATE OUTPUT NAME=VALUE...

The template's @NAME@ fields take the values given on the command line and
these, made from the README:
    @SYNOPSIS@      the usage block of "Command line"
    @DESCRIPTION@   the README's opening paragraphs
    @COMMANDS@      the command table of "Command line"
    @DIAGNOSTICS@   the rest of "Command line"
    @PROTOCOL@      "Output protocol"
    @RECORDING@     "Recording"
    @MORE@          every other section but building and the source tree
    @SOUND_SERVERS@ the first paragraph of "Sound servers"
A section the README no longer has fails the build, rather than leaving a
page with a hole in it.

Only the Markdown the README uses is understood: "### " headings,
paragraphs, ``` blocks, tables, "- " and "1. " lists, `code`, **bold** and
[links](...).
"""

import re
import sys


class ReadmeError(Exception):
    pass


def escape(text):
    """Text as roff reads it literally. Anything beyond ASCII becomes a
    named Unicode glyph, so the page renders the same in any locale."""
    out = []
    for char in text:
        if char == "\\":
            out.append("\\e")
        elif ord(char) > 126:
            out.append("\\[u%04X]" % ord(char))
        else:
            out.append(char)
    return "".join(out)


def literal(text):
    """Text to be typed as it stands: minus signs and apostrophes stay ASCII
    instead of becoming hyphens and curly quotes."""
    return escape(text).replace("-", "\\-").replace("'", "\\(aq").replace("`", "\\(ga")


def code(text):
    """A code span: bold, with <placeholders> in italics."""
    parts = re.split(r"(<[^<>]+>)", text)
    out = []
    for part in parts:
        if part.startswith("<") and part.endswith(">") and len(part) > 2:
            out.append("\\fI" + literal(part) + "\\fB")
        else:
            out.append(literal(part))
    return "\\fB" + "".join(out) + "\\fR"


INLINE = re.compile(r"`([^`]+)`|\*\*(.+?)\*\*|\[([^\]]+)\]\(([^)]*)\)")


def inline(text):
    """One paragraph's Markdown as roff text."""
    out = []
    position = 0
    for match in INLINE.finditer(text):
        out.append(escape(text[position:match.start()]))
        if match.group(1) is not None:
            out.append(code(match.group(1)))
        elif match.group(2) is not None:
            out.append("\\fB" + inline(match.group(2)) + "\\fR")
        else:
            # A link keeps its text; the target is a README anchor or a file.
            out.append(inline(match.group(3)))
        position = match.end()
    out.append(escape(text[position:]))
    return "".join(out)


def line(text):
    """A text line that roff cannot take for a request."""
    return "\\&" + text if text[:1] in (".", "'") else text


def table_cells(row):
    """A table row's cells; "\\|" is a "|" inside a cell."""
    cells = re.split(r"(?<!\\)\|", row.strip().removeprefix("|").removesuffix("|"))
    return [cell.strip().replace("\\|", "|") for cell in cells]


def convert(lines):
    """Markdown lines (one section's body) as roff lines."""
    out = []
    i = 0

    def paragraph_break():
        if out and out[-1] != ".PP":
            out.append(".PP")

    while i < len(lines):
        text = lines[i]
        if not text.strip():
            i += 1
            continue
        if text.startswith("### "):
            out += [".SS " + escape(text[4:].strip())]
            i += 1
            continue
        if text.startswith("```"):
            block = []
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                block.append(lines[i])
                i += 1
            i += 1
            paragraph_break()
            out += [".RS 4", ".nf"] + [line(literal(b)) for b in block] + [".fi", ".RE"]
            continue
        if text.startswith("|"):
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                rows.append(table_cells(lines[i]))
                i += 1
            # The header names the columns; each row becomes a tagged
            # paragraph: the first cell is the tag, the others its text.
            for cells in rows[2:]:
                out += [".TP", line(inline(cells[0]))]
                for n, cell in enumerate(cells[1:]):
                    if n:
                        out.append(".br")
                    out.append(line(inline(cell)))
            out.append(".PP")
            continue
        bullet = re.match(r"(- |(\d+)\. )", text)
        if bullet:
            indent = len(bullet.group(1))
            item = [text[indent:]]
            i += 1
            while i < len(lines) and lines[i].startswith(" " * indent) and lines[i].strip():
                item.append(lines[i].strip())
                i += 1
            mark = "\\(bu 2" if bullet.group(2) is None else bullet.group(2) + ". 4"
            out += [".IP " + mark, line(inline(" ".join(item)))]
            if i >= len(lines) or not re.match(r"(- |\d+\. )", lines[i]):
                out.append(".PP")
            continue
        item = []
        while (i < len(lines) and lines[i].strip() and not lines[i].startswith(("```", "|"))
               and not re.match(r"(- |\d+\. )", lines[i])):
            item.append(lines[i].strip())
            i += 1
        paragraph_break()
        out.append(line(inline(" ".join(item))))
    while out and out[-1] == ".PP":
        out.pop()
    return out


def sections(readme):
    """The README as its opening text and its "## " sections, by title."""
    found = {}
    title = ""
    found[title] = []
    for text in readme.splitlines():
        heading = re.match(r"## (.+)", text)
        if heading:
            title = heading.group(1).strip()
            found[title] = []
        elif not text.startswith("# "):
            found[title].append(text)
    return found


# Sections with a place of their own on the page.
PLACED = ("Command line", "Output protocol", "Recording", "Sound servers")
# Sections about the source tree and building, which a manual page leaves
# out. Every other section is reference and goes on the page, after
# "Recording", so a section added to the README is never missing there.
LEFT_OUT = ("Set-up on a fresh Debian 12 machine", "Install", "Layout of the source")


def reference_sections(found):
    """The titles of the sections that go on the page whole (all but the
    first paragraph of "Sound servers"), in the README's order."""
    return [title for title in found if title and title not in LEFT_OUT + ("Sound servers",)]


def section(found, title):
    if title not in found:
        raise ReadmeError(f'the README has no section "## {title}"')
    return found[title]


def split_blocks(lines):
    """Lines split into blocks at blank lines outside ``` blocks."""
    blocks, current, fenced = [], [], False
    for text in lines:
        if text.startswith("```"):
            fenced = not fenced
        if not text.strip() and not fenced:
            if current:
                blocks.append(current)
            current = []
        else:
            current.append(text)
    if current:
        blocks.append(current)
    return blocks


def synopsis(usage):
    """The usage lines: command words bold, placeholders italic."""
    out = []
    for text in usage:
        words = text.replace("usage:", "").split()
        if not words:
            continue
        rendered = []
        for word in words:
            if word.startswith("<") or word.startswith("[<"):
                rendered.append(re.sub(r"<([^>]+)>", lambda m: "\\fI" + literal(m.group(1)) + "\\fR",
                                       literal(word)))
            elif word.startswith("["):
                rendered.append(re.sub(r"(--[a-z-]+)", lambda m: "\\fB" + m.group(1) + "\\fR",
                                       literal(word)))
            else:
                rendered.append("\\fB" + literal(word) + "\\fR")
        out += [line(" ".join(rendered)), ".br"]
    return out[:-1]


def fields_from(readme):
    found = sections(readme)
    command_line = split_blocks(section(found, "Command line"))
    usage = next((b for b in command_line if b[0].startswith("```")), None)
    table = next((b for b in command_line if b[0].startswith("|")), None)
    if usage is None or table is None:
        raise ReadmeError('"## Command line" needs its usage block and its command table')
    rest = [text for b in command_line if b is not usage and b is not table for text in b + [""]]
    opening = [b for b in split_blocks(found[""])]
    servers = split_blocks(section(found, "Sound servers"))
    more = []
    for title in reference_sections(found):
        if title not in PLACED:
            more += [".SH " + escape(title.upper())] + convert(found[title])
    return {
        "SYNOPSIS": synopsis(usage[1:-1]),
        "DESCRIPTION": convert([t for b in opening for t in b + [""]]),
        "COMMANDS": convert(table),
        "DIAGNOSTICS": convert(rest),
        "PROTOCOL": convert(section(found, "Output protocol")),
        "RECORDING": convert(section(found, "Recording")),
        "MORE": more,
        "SOUND_SERVERS": convert(servers[0]) if servers else [],
    }


def main(argv):
    if len(argv) < 4:
        sys.exit(__doc__)
    readme_path, template_path, output_path = argv[1:4]
    values = dict(argument.split("=", 1) for argument in argv[4:])
    with open(readme_path, encoding="utf-8") as readme:
        try:
            fields = fields_from(readme.read())
        except ReadmeError as error:
            sys.exit(f"manpage.py: {readme_path}: {error}")
    with open(template_path, encoding="utf-8") as template:
        page = template.read()
    for name, value in values.items():
        page = page.replace("@" + name + "@", value)
    out = []
    for text in page.splitlines():
        field = re.fullmatch(r"@([A-Z_]+)@", text)
        if field and field.group(1) in fields:
            out += fields[field.group(1)]
        else:
            out.append(text)
    leftover = re.search(r"@[A-Z_]+@", "\n".join(out))
    if leftover:
        sys.exit(f"manpage.py: {template_path}: nothing for {leftover.group(0)}")
    with open(output_path, "w", encoding="ascii") as page_file:
        page_file.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main(sys.argv)
