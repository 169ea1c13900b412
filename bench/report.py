#!/usr/bin/env python3
"""The results of bench/run as Markdown tables and one chart.

bench/run and the programs it runs append their figures to one file of
tab-separated lines, one figure a line:

  section  group  name  value  unit  against

section is one of SECTIONS; group is a corpus or a case, name a converter
or a command; against holds key=value pairs separated by ';' (the ratios to
the peers, and other figures of the same measurement). Lines of section
"meta" say where and when: group is the key (processor, date, ...) and name
the value.

  report.py hyperfine RESULTS SECTION GROUP JSON PEER...
      appends the commands of one hyperfine run (its --export-json file):
      median seconds, and the ratio of each PEER's median to it (above 1,
      faster than that peer)
  report.py write RESULTS DIR
      writes DIR/results.md (printed too) and DIR/results.svg, the chart of
      each converter's speed relative to its peer (needs matplotlib:
      Debian's python3-matplotlib); text files in DIR/text/ go to the end
      of the Markdown as they are
  report.py readme README RESULTS_DIR
      replaces the part of README between the lines BEGIN and END with the
      headline: where and when, the chart, the whole-process tables

Importing this module needs nothing beyond the standard library.
"""

import json
import os
import statistics
import sys
from collections import OrderedDict

SECTIONS = OrderedDict([
    ("process", "The command, whole process"),
    ("batch", "Many files, whole process"),
    ("gconv", "Our module for glibc's iconv, whole process"),
    ("gconv-module", "Our module for glibc's iconv, iconv(3) in one process"),
    ("module-forward", "The modules in one process, UTF-8 to BIG5-HKSCS"),
    ("module-reverse", "The modules in one process, BIG5-HKSCS to UTF-8"),
    ("python", "The Python codec beside Python's big5hkscs"),
    ("callgrind", "Instructions (callgrind)"),
    ("memory", "Peak memory of the command"),
])
BEGIN = "<!-- bench/run --publish writes from here -->"
END = "<!-- to here -->"
# In the chart's module panels: the converters drawn (flat and memcpy are
# limits, not peers).
MODULE_BARS = ("hkconv", "hkconv-fast", "ICU")


class Row:
    def __init__(self, section, group, name, value, unit, against):
        self.section, self.group, self.name, self.unit = section, group, name, unit
        self.value = value
        self.against = against  # OrderedDict key -> float

    @classmethod
    def parse(cls, line):
        fields = line.rstrip("\n").split("\t")
        fields += [""] * (6 - len(fields))
        section, group, name, value, unit, against = fields[:6]
        pairs = OrderedDict()
        for item in filter(None, against.split(";")):
            key, _, number = item.rpartition("=")
            pairs[key] = float(number)
        return cls(section, group, name, value, unit, pairs)

    def line(self):
        against = ";".join(f"{k}={v:.3f}" for k, v in self.against.items())
        return "\t".join([self.section, self.group, self.name, self.value, self.unit, against])


def read_rows(path):
    with open(path, encoding="utf-8") as f:
        return [Row.parse(line) for line in f if line.strip()]


def append_rows(path, rows):
    with open(path, "a", encoding="utf-8") as f:
        for row in rows:
            f.write(row.line() + "\n")


def meta(rows):
    return OrderedDict((r.group, r.name) for r in rows if r.section == "meta")


def in_order(items):
    """The distinct items, in the order first met."""
    return list(OrderedDict.fromkeys(items))


# ---------------------------------------------------------------------------
# hyperfine

def hyperfine_rows(section, group, data, peers):
    medians = OrderedDict((r["command"], statistics.median(r["times"])) for r in data["results"])
    missing = [p for p in peers if p not in medians]
    if missing:
        raise SystemExit(f"report.py: no command named {', '.join(missing)} in the hyperfine run")
    return [Row(section, group, name, f"{seconds:.4f}", "s",
                OrderedDict((p, medians[p] / seconds) for p in peers))
            for name, seconds in medians.items()]


# ---------------------------------------------------------------------------
# Markdown

def ratio(x):
    return f"{x:.2f}x"


def table(header, lines):
    row = lambda cells: "| " + " | ".join(c.replace("|", "\\|") for c in cells) + " |"
    return "\n".join([row(header), "|" + "---|" * len(header)] + [row(line) for line in lines])


def seconds_text(value):
    s = float(value)
    return f"{s * 1000:.0f} ms" if s < 1 else f"{s:.2f} s"


def whole_process_table(rows):
    """A table for each case, its title above it: one line a command, with
    its median and the ratio of each of the case's peers to it."""
    out = []
    for group in in_order(r.group for r in rows):
        these = [r for r in rows if r.group == group]
        peers = in_order(k for r in these for k in r.against)
        lines = [[f"`{r.name}`", seconds_text(r.value)] +
                 [ratio(r.against[p]) if p in r.against else "" for p in peers] for r in these]
        out += [f"**{group}**", "", table(["command", "median"] + [f"vs `{p}`" for p in peers],
                                          lines), ""]
    return "\n".join(out).rstrip("\n")


def module_table(rows):
    names = in_order(r.name for r in rows)
    lines = []
    for group in in_order(r.group for r in rows):
        cells = {r.name: r for r in rows if r.group == group}
        line = [group]
        for n in names:
            r = cells.get(n)
            if r is None:
                line.append("")
            elif "glibc" in r.against:
                line.append(f"{float(r.value):.0f} ({ratio(r.against['glibc'])})")
            else:
                line.append(f"{float(r.value):.0f}")
        lines.append(line)
    return table(["corpus"] + names, lines)


def python_table(rows):
    ordered = [r for group in in_order(r.group for r in rows) for r in rows if r.group == group]
    lines = [[r.group, r.name, f"{r.against.get('big5hkscs ms', float('nan')):.1f}",
              f"{float(r.value):.1f}", ratio(r.against["big5hkscs"])] for r in ordered]
    return table(["case", "build", "big5hkscs ms", "big5hkscs2008 ms", "ratio"], lines)


def callgrind_table(rows):
    keys = in_order(k for r in rows for k in r.against)
    lines = [[r.group if k == 0 or r.group != rows[k - 1].group else "", r.name,
              f"{int(float(r.value)):,}"] +
             [f"{r.against[key]:.2f}" if key in r.against else "" for key in keys]
             for k, r in enumerate(rows)]
    return table(["measure", "converter", "instructions"] + keys, lines)


def memory_table(rows):
    sizes = in_order(r.name for r in rows)
    lines = []
    for group in in_order(r.group for r in rows):
        cells = {r.name: r.value for r in rows if r.group == group}
        lines.append([group] + [cells.get(s, "") for s in sizes])
    return table(["case"] + [f"{s} (kB)" for s in sizes], lines)


HYPERFINE = ("hyperfine, the commands of a case in one run; median of the runs, and the "
             "ratio of each peer's median to the command's (above 1: faster).")
NOTES = {
    "process": HYPERFINE,
    "batch": HYPERFINE,
    "gconv": "glibc's iconv command with our module (by GCONV_PATH) beside its own "
             "BIG5-HKSCS; " + HYPERFINE,
    "module-forward": "median MB/s over the repetitions, and in brackets the median of "
                      "the ratios to glibc taken within each repetition.",
    "module-reverse": "our output of each corpus read back; as above.",
    "gconv-module": "glibc's iconv(3) from UTF-8 through our module for glibc's iconv "
                    "(by GCONV_PATH, one process a build) beside glibc's own BIG5-HKSCS; "
                    "median MB/s and, in brackets, the median of the paired ratios to glibc.",
    "python": "median milliseconds in one process; ratio: Python's time over ours "
              "(above 1: ours is faster).",
    "callgrind": "instructions counted by callgrind in the measured pass alone.",
    "memory": "peak resident set of `hkconv`, the input streamed through a pipe.",
}
FORMATS = {"process": whole_process_table, "batch": whole_process_table,
           "gconv": whole_process_table,
           "module-forward": module_table, "module-reverse": module_table,
           "gconv-module": module_table,
           "python": python_table, "callgrind": callgrind_table, "memory": memory_table}


def measured_on(info):
    parts = [info.get("processor", "unknown processor")]
    if "processors" in info:
        parts.append(f"{info['processors']} processors")
    if "load" in info:
        parts.append(f"load average {info['load']} at the start, the machine shared with "
                     f"other work")
    text = f"Measured on {', '.join(parts)}; {info.get('date', 'no date')}"
    if "commit" in info:
        text += f", commit {info['commit']}"
    if "vector paths" in info:
        text += f"; vector paths {info['vector paths']}"
    return text + "."


def markdown(rows, texts=()):
    out = ["# Benchmark results", "", measured_on(meta(rows)), ""]
    for section, title in SECTIONS.items():
        these = [r for r in rows if r.section == section]
        if not these:
            continue
        out += [f"## {title}", "", NOTES[section], "", FORMATS[section](these), ""]
    for title, text in texts:
        out += [f"## {title}", "", "```", text.rstrip("\n"), "```", ""]
    return "\n".join(out)


def read_texts(directory):
    """(title, text) of each file in directory, in the order of their names;
    the first line is the title."""
    if not os.path.isdir(directory):
        return []
    texts = []
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), encoding="utf-8") as f:
            title, _, text = f.read().partition("\n")
        texts.append((title, text))
    return texts


# ---------------------------------------------------------------------------
# The chart

def panels(rows):
    """(title, reference, groups) for each panel of the chart; groups is a
    list of (group, [(bar name, ratio)]). The whole-process panels draw the
    cases whose first peer is the panel's reference."""
    def grouped(these, key, keep=lambda r: True):
        out = []
        for group in in_order(r.group for r in these):
            bars = [(r.name, r.against[key(r)]) for r in these
                    if r.group == group and keep(r) and key(r) in r.against]
            if bars:
                out.append((group, bars))
        return out

    first_peer = lambda r: next(iter(r.against), "")
    found = []
    for section, title, reference in (
            ("process", "The command, whole process", "iconv = 1"),
            ("batch", "Many files, whole process", "find -exec iconv = 1"),
            ("gconv", "glibc's iconv command with our module", "glibc BIG5-HKSCS = 1"),
            ("module-forward", "Modules in one process, UTF-8 to BIG5-HKSCS", "glibc = 1"),
            ("module-reverse", "Modules in one process, BIG5-HKSCS to UTF-8", "glibc = 1"),
            ("python", "Python codec, whole texts", "Python's big5hkscs = 1")):
        these = [r for r in rows if r.section == section]
        if section.startswith("module"):
            groups = grouped(these, lambda r: "glibc", lambda r: r.name in MODULE_BARS)
        elif section == "python":
            # The whole texts; the line by line cases are in the tables.
            groups = grouped([r for r in these if ", whole, " in r.group], lambda r: "big5hkscs")
        else:
            peer = reference.removesuffix(" = 1")
            groups = grouped(these, first_peer,
                             lambda r: first_peer(r).startswith(peer) and r.name != first_peer(r))
        if groups:
            found.append((title, reference, groups))
    return found


def colour(name):
    """The default build's bars in one colour, the direct lookup's in
    another, the peers' in a third."""
    if name.startswith("hkconv-fast") or "direct lookup" in name:
        return "#d95f02"
    if name.startswith(("hkconv", "ours")):
        return "#1b9e77"
    return "#7570b3"


def draw_chart(rows, path):
    import matplotlib
    matplotlib.use("svg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter
    matplotlib.rcParams["svg.hashsalt"] = "hkconv"  # the same ids every run
    matplotlib.rcParams["svg.fonttype"] = "none"  # text as text, not as outlines

    found = panels(rows)
    if not found:
        print("report.py: no figure relative to a peer: no chart", file=sys.stderr)
        return
    heights = [sum(len(bars) + 1 for _, bars in groups) for _, _, groups in found]
    fig, axes = plt.subplots(len(found), 1, figsize=(10, 1.2 + 0.19 * sum(heights) +
                                                     0.6 * len(found)),
                             gridspec_kw={"height_ratios": heights}, squeeze=False)
    info = meta(rows)
    fig.suptitle(f"hkconv: speed relative to the peer (log scale; above 1 is faster)\n"
                 f"{info.get('processor', '')}, {info.get('date', '')}", fontsize=10)
    for ax, (title, reference, groups) in zip(axes[:, 0], found):
        y, ticks, labels = 0, [], []
        for group, bars in groups:
            ax.text(0.005, y, group, transform=ax.get_yaxis_transform(), ha="left",
                    va="center", fontsize=7, fontweight="bold")
            y += 1
            for name, value in bars:
                ax.barh(y, value, color=colour(name), height=0.8)
                ax.text(value, y, f" {value:.2f}x", va="center", fontsize=6)
                ticks.append(y)
                labels.append(name)
                y += 1
        ax.set_xscale("log")
        ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}x"))
        ax.xaxis.set_minor_formatter(FuncFormatter(lambda v, _: ""))
        ax.axvline(1, color="black", linewidth=0.8)
        ax.set_yticks(ticks, labels, fontsize=6)
        ax.set_ylim(y - 0.4, -0.6)
        ax.set_title(f"{title} ({reference})", fontsize=8, loc="left")
        ax.tick_params(axis="x", labelsize=6)
        ax.grid(axis="x", which="both", linewidth=0.3, alpha=0.5)
        low = min(v for _, bars in groups for _, v in bars)
        high = max(v for _, bars in groups for _, v in bars)
        ax.set_xlim(min(low, 1) / 1.5, max(high, 1) * 2.5)
    fig.tight_layout(rect=(0, 0, 1, 1 - 0.5 / fig.get_figheight()))
    fig.savefig(path, metadata={"Date": None})
    plt.close(fig)


# ---------------------------------------------------------------------------

def write(results, directory):
    rows = read_rows(results)
    md = markdown(rows, read_texts(os.path.join(directory, "text")))
    with open(os.path.join(directory, "results.md"), "w", encoding="utf-8") as f:
        f.write(md)
    print(md)
    try:
        draw_chart(rows, os.path.join(directory, "results.svg"))
    except ImportError:
        print("report.py: no chart: matplotlib is missing (apt-get install python3-matplotlib)",
              file=sys.stderr)
        return 1
    return 0


def headline(rows):
    """Where and when, the chart and the whole-process tables, for the README."""
    out = [measured_on(meta(rows)), "", "![speed relative to the peers](bench/results.svg)", ""]
    for section in ("process", "batch", "gconv"):
        these = [r for r in rows if r.section == section]
        if these:
            out += [f"### {SECTIONS[section]}", "", whole_process_table(these), ""]
    out.append("Every table of the run: [bench/results.md](bench/results.md).")
    return "\n".join(out)


def update_readme(readme, directory):
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    start, end = text.find(BEGIN), text.find(END)
    if start < 0 or end < start:
        raise SystemExit(f"report.py: {readme} has no lines {BEGIN} and {END}")
    rows = read_rows(os.path.join(directory, "results.tsv"))
    text = text[:start + len(BEGIN)] + "\n" + headline(rows) + "\n" + text[end:]
    with open(readme, "w", encoding="utf-8") as f:
        f.write(text)


def main(argv):
    if len(argv) >= 6 and argv[1] == "hyperfine":
        results, section, group, data = argv[2], argv[3], argv[4], argv[5]
        with open(data, encoding="utf-8") as f:
            append_rows(results, hyperfine_rows(section, group, json.load(f), argv[6:]))
        return 0
    if len(argv) == 4 and argv[1] == "write":
        return write(argv[2], argv[3])
    if len(argv) == 4 and argv[1] == "readme":
        update_readme(argv[2], argv[3])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
