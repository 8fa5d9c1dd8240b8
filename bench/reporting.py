"""The goals, and what a run leaves: bench/results.md (tables), bench/results.json (every
round, for the next run's goals), bench/chart.png (velmora against the clients people use,
for readers) and bench/controls.png (the controls: A/A, A/B, the last change, the meter, the
ceilings), each stamped with the revision and the module source it measured."""
import datetime
import hashlib
import json
import os
import platform
import subprocess
import sys

from jobs import BENCH, PEERS, TLS_CLIENTS

REPO = BENCH.parent
WITHIN_AA = "within A/A"  # a goal met when the ratio lies within velmora-copy's spread

GOALS = [
    # group, peer, needed: velmora ÷ peer
    *[(("256 MiB", "disk", "MiB/s"), peer, need) for peer, need in
      [("pycurl-reuse", 1.2), ("curl-cli", 1.2), ("http-client", 0.9), ("requests-session", 0.9)]],
    *[(("256 MiB", "tmpfs", "MiB/s"), peer, 0.9) for peer in PEERS],
    (("1 KiB", "tmpfs", "requests/s"), "pycurl-reuse", 1.0),
    (("1 KiB", "tmpfs", "requests/s"), "native-loop", 0.95),
    (("1 KiB", "tmpfs", "requests/s"), "wrk-ceiling", 0.7),
    # over TLS: ahead of or level with every peer that speaks the protocol
    *[((f"{workload}, {protocol}", "tmpfs", unit), peer, 0.9)
      for protocol, clients in TLS_CLIENTS.items()
      for workload, unit in [("1 KiB", "requests/s"), ("256 MiB", "MiB/s")]
      for peer in clients if peer in PEERS],
    # what running signal handlers during a transfer, the last change measured, and the
    # example tool's meter may cost: nothing beyond the noise of two identical jobs
    *[((workload, "tmpfs", unit), build, WITHIN_AA)
      for build in ["velmora-unchecked", "velmora-before"]
      for workload, unit in [("1 KiB", "requests/s"), ("256 MiB", "MiB/s")]],
    (("256 MiB", "tmpfs", "MiB/s"), "velmora-meter", WITHIN_AA),
]

# What the reader's chart leaves out: the controls and the ceilings, which have a chart of
# their own on the benchmark page.
CONTROLS = ["velmora-copy", "velmora-unchecked", "velmora-before", "velmora-meter",
            "velmora-new", "native-loop", "wrk-ceiling", "file-copy-ceiling"]


def source_digest():
    """A digest of the module's source as built (src/ and meson.build), which the published
    figures carry."""
    digest = hashlib.sha256()
    for path in sorted([*(REPO / "src").iterdir(), REPO / "meson.build"]):
        digest.update(path.name.encode() + b"\0" + path.read_bytes() + b"\0")
    return digest.hexdigest()[:16]


def check_published():
    """0 when bench/results.json and bench/results.md measured this source; else says so."""
    published = json.loads((REPO / "bench/results.json").read_text())
    stamped = f"module source {published['source']}" in (REPO / "bench/results.md").read_text()
    if published["source"] == source_digest() and stamped:
        print(f"bench: the published figures measured this source ({published['source']})")
        return 0
    print(f"bench: the published figures measured module source {published['source']}, "
          f"not this one ({source_digest()}): run bench/run", file=sys.stderr)
    return 1


def revision():
    try:
        return subprocess.run(["git", "-C", str(REPO), "describe", "--always", "--dirty"],
                              capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def machine():
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                if line.startswith("model name")), platform.machine())
    distro = next((line.split("=", 1)[1].strip().strip('"') for line in open("/etc/os-release")
                   if line.startswith("PRETTY_NAME=")), "Linux")
    return f"{distro}, {os.cpu_count()} cores, {cpu}"


def stamp():
    return {"date": datetime.date.today().isoformat(), "revision": revision(),
            "source": source_digest(), "machine": machine()}


def caption(run):
    return (f"{run['date']} · revision {run['revision']} · module source {run['source']} · "
            f"{run['machine']}")


def goal_name(group, peer):
    return f"{group[0]}, {group[1]}: velmora ÷ {peer}"


def needed(summary, group, need):
    """(lowest, highest) ratio that meets the goal."""
    if need == WITHIN_AA:
        _, low, high = summary[group]["velmora-copy"]["ratio"]
        margin = max(1 - low, high - 1)
        return 1 - margin, 1 + margin
    return need, float("inf")


def goals(summary):
    return {goal_name(group, peer): (summary[group][peer]["ratio"], needed(summary, group, need))
            for group, peer, need in GOALS if group in summary}


def table(summary, counts, writes, reads, args, run, previous):
    lines = ["# Benchmark results", "", f"_{caption(run)}_", "",
             f"Medians of {args.rounds} rounds, every job in a new random order each round; "
             f"1 KiB × {args.small} transfers, 256 MiB × {args.big}, {args.lifecycle:,} handle "
             "lifecycles per job; wrk for "
             f"{args.wrk_seconds} s. Ratio: velmora's rate ÷ the client's in the same round "
             "(> 1: velmora faster; one handle reused, or for the lifecycle create + clean-up), "
             "median [min–max]. Wall and CPU (user + system): seconds per job. nginx runs with "
             "sendfile off but where a row says on; HTTPS and HTTP/2 rows run against nginx "
             "over TLS, each client trusting the benchmark's own CA through the system's "
             "store. velmora-unchecked is velmora built from the same source with the "
             "callback that runs signal handlers during its transfers switched off; "
             "velmora-before is velmora as of the revision before the last change measured; "
             "velmora-meter draws the example tool's progress meter on a terminal; "
             "velmora-copy is velmora itself, loaded from a copy of its file (two identical "
             "jobs: the noise floor, the A/A control). What each row runs: bench/jobs.py. "
             "Charts: [velmora and its peers](chart.png), [the controls](controls.png).", ""]
    for group, clients in summary.items():
        workload, location, unit = group
        where = "" if location == "-" else f", href.log on {location}"
        lines += [f"## {workload}{where}", "",
                  f"| client | {unit} | velmora ÷ client | wall s | CPU s |",
                  "|---|---:|---:|---:|---:|"]
        for client, s in sorted(clients.items(), key=lambda kv: -kv[1]["rate"]):
            median, low, high = s["ratio"]
            lines.append(f"| {client} | {s['rate']:,.0f} | {median:.2f} [{low:.2f}–{high:.2f}] "
                         f"| {s['wall']:.3f} | {s['cpu']:.3f} |")
        lines.append("")
    for operation, clients in counts.items():
        reference = clients.get("velmora-reuse") or clients["velmora-lifecycle"]
        lines += [f"## {operation}: user-space instructions (callgrind, href.log on tmpfs)", "",
                  "| client | instructions | client ÷ velmora |", "|---|---:|---:|"]
        for client, count in sorted(clients.items(), key=lambda kv: kv[1]):
            lines.append(f"| {client} | {count:,.0f} | {count / reference:.2f} |")
        lines.append("")
    if writes:
        lines += ["## Writes into href.log per 256 MiB transfer (strace, href.log on tmpfs)", "",
                  "| client | writes | most frequent size |", "|---|---:|---:|"]
        for client, w in sorted(writes.items(), key=lambda kv: kv[1]["writes"]):
            lines.append(f"| {client} | {w['writes']:,} | {w['typical']:,} |")
        lines.append("")
    for setting, clients in reads.items():
        lines += [f"## Socket reads per 256 MiB transfer (strace, nginx {setting})", "",
                  "| client | reads | mean size | most frequent size |", "|---|---:|---:|---:|"]
        for client, r in sorted(clients.items(), key=lambda kv: kv[1]["reads"]):
            lines.append(f"| {client} | {r['reads']:,} | {r['mean']:,.0f} | "
                         f"{r['typical']:,} |")
        lines.append("")
    lines += ["## Goals", "",
              "velmora ÷ peer, median [min–max]; met when the median reaches the goal in this "
              "run and in the previous one.", "",
              "| goal | this run | previous run | needed | met |", "|---|---:|---:|---:|---|"]
    for name, ((median, low, high), (least, most)) in goals(summary).items():
        before = previous.get(name)
        shown = "–" if before is None else f"{before:.2f}"
        met = least <= median <= most and before is not None and least <= before <= most
        need = f"≥ {least:.2f}" if most == float("inf") else f"{least:.2f}–{most:.2f} (A/A)"
        lines.append(f"| {name} | {median:.2f} [{low:.2f}–{high:.2f}] | {shown} | {need} "
                     f"| {'yes' if met else 'no'} |")
    return "\n".join(lines) + "\n"


def chart(summary, run, path, clients_shown, title, legend):
    """One panel per group: the median ratio velmora ÷ client of each client shown, with its
    min–max spread; a line at 1, where the two are level."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch

    keys = [key for key in summary if any(clients_shown(c) for c in summary[key])]
    columns = (len(keys) + 1) // 2
    fig, axes = plt.subplots(2, columns, figsize=(4.4 * columns, 10), squeeze=False)
    for ax in axes.flat[len(keys):]:
        ax.axis("off")
    for ax, key in zip(axes.flat, keys):
        workload, location, _ = key
        clients = sorted(((c, s) for c, s in summary[key].items() if clients_shown(c)),
                         key=lambda kv: kv[1]["ratio"][0])
        names = [c for c, _ in clients]
        medians = [s["ratio"][0] for _, s in clients]
        spread = [[m - s["ratio"][1] for m, (_, s) in zip(medians, clients)],
                  [s["ratio"][2] - m for m, (_, s) in zip(medians, clients)]]
        colours = [legend_colour(legend, c) for c in names]
        ax.barh(names, medians, xerr=spread, color=colours, capsize=2)
        ax.axvline(1.0, color="black", linewidth=0.8)
        ax.set_title(workload + ("" if location == "-" else f" ({location})"))
        ax.set_xlabel("velmora ÷ client (> 1: velmora faster)")
        ax.tick_params(axis="y", labelsize=8)
    handles = [Patch(color=colour, label=label) for label, (colour, _) in legend.items()]
    handles.append(Line2D([], [], color="black", linewidth=0.8, label="1: level with velmora"))
    handles.append(Line2D([], [], color="black", marker="|", linestyle="",
                          label="min–max over the rounds"))
    fig.legend(handles=handles, loc="upper center", ncol=len(handles), fontsize=9,
               bbox_to_anchor=(0.5, 0.955))
    fig.suptitle(title)
    fig.text(0.5, 0.01, caption(run), ha="center", fontsize=8)
    fig.tight_layout(rect=(0, 0.03, 1, 0.93))
    fig.savefig(path, dpi=90)
    plt.close(fig)


def legend_colour(legend, client):
    return next(colour for colour, member in legend.values() if member(client))


READERS_LEGEND = {"a client people use (velmora ÷ it)": ("tab:blue", lambda c: True)}
CONTROLS_LEGEND = {
    "velmora, another build or use of it": ("tab:red", lambda c: c.startswith("velmora")),
    "a ceiling": ("tab:grey", lambda c: True),
}


def charts(summary, run):
    chart(summary, run, BENCH / "chart.png", lambda c: c in PEERS,
          "velmora and the clients people use, against loopback nginx", READERS_LEGEND)
    chart(summary, run, BENCH / "controls.png", lambda c: c in CONTROLS,
          "velmora's controls and ceilings, against loopback nginx", CONTROLS_LEGEND)


def previous_goals():
    try:
        return json.loads((BENCH / "results.json").read_text()).get("goals", {})
    except (OSError, ValueError):
        return {}


def write(summary, results, counts, writes, reads, args, run):
    text = table(summary, counts, writes, reads, args, run, previous_goals())
    print(text)
    if args.no_write:
        return
    (BENCH / "results.md").write_text(text)
    (BENCH / "results.json").write_text(json.dumps({
        **run, "rounds": {" / ".join(k): v for k, v in results.items()},
        "goals": {name: ratio[0] for name, (ratio, _) in goals(summary).items()},
        "instructions": counts, "writes": writes, "reads": reads}, indent=1) + "\n")
    charts(summary, run)
