#!/usr/bin/python3
# What the program costs while it only sits in the tray: a saved connection, syncing paused
# and 20,000 transcripts, the window hidden from the start, then after it was shown and
# closed a few times. For each phase: the CPU of the program and its children over 20 s
# (from /proc, as seconds a minute), their stat calls over a further 20 s (strace -c, which
# slows what it traces, so apart from the CPU), their summed proportional memory (PSS) and
# the WebKit processes alive. Also how long a second launch takes to bring up the window
# with its page's first answers. Run it in an X session, inside a D-Bus session:
#   dbus-run-session -- apps/desktop/platform/gtk/tests/gui-session \
#     /usr/bin/python3 bench/idle_tray.py build/release/apps/desktop/platform/gtk/vantrel-desktop
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

FILES = 20_000
PER_DIR = 100
WINDOW_S = 20
SHOWS = 5
TICKS = os.sysconf("SC_CLK_TCK")
# "Connect…" / "Reconnect…" is drawn here in the accent colour once the first refresh is in.
ACCENT = "#4F46E5"


def descendants(pid):
    """The process and every process below it, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def cpu_seconds(pids):
    """User and system CPU of the processes, their reaped children's included."""
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += sum(int(x) for x in fields[11:15])  # utime stime cutime cstime
        except OSError:
            pass
    return total / TICKS


def memory_mb(pids):
    """Summed PSS and its anonymous part (the heaps, stacks and the like), in MB. The rest is
    pages of files, most of them the WebKit, GTK and GL libraries' code, whose share falls
    while other processes map the same pages (another GTK or WebKit program running)."""
    pss = anon = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
                    elif line.startswith("Pss_Anon:"):
                        anon += int(line.split()[1])
        except OSError:
            pass
    return pss / 1024, anon / 1024


def names(pids):
    out = []
    for p in pids:
        try:
            with open(f"/proc/{p}/comm") as f:
                out.append(f.read().strip())
        except OSError:
            pass
    return out


def stat_calls(pids):
    args = ["strace", "-f", "-c", "-e", "trace=%stat,statx,newfstatat", "-o", "/dev/stdout"]
    for p in pids:
        args += ["-p", str(p)]
    tracer = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    time.sleep(WINDOW_S)
    tracer.send_signal(signal.SIGINT)
    out, _ = tracer.communicate()
    for line in out.splitlines():
        if line.strip().endswith("total"):
            return int(line.split()[3])  # % time, seconds, usecs/call, calls
    return 0


def phase(name, pid):
    pids = descendants(pid)
    before = cpu_seconds(pids)
    time.sleep(WINDOW_S)
    pids_after = descendants(pid)
    cpu = cpu_seconds(pids_after) - before
    pss, anon = memory_mb(pids_after)
    stats = stat_calls(descendants(pid))
    print(f"{name}: cpu {cpu * 60 / WINDOW_S:.3f} s/min, stat calls {stats} in {WINDOW_S} s, "
          f"pss {pss:.1f} MB (anonymous {anon:.1f}), processes {names(pids_after)}", flush=True)


def run(cmd):
    return subprocess.run(cmd, shell=True, capture_output=True, text=True).stdout.strip()


def first_answers(png):
    window = run("xdotool search --onlyvisible --name '^Vantrel Desktop$' | head -1")
    if not window:
        time.sleep(0.02)
        return False
    run(f"import -window {window} {png}")
    colour = run(f"convert-im6.q16 {png} -crop 1x1+40+300 -depth 8 txt:- | grep -o '#[0-9A-F]\\{{6\\}}'")
    return colour == ACCENT


def main():
    program = os.path.abspath(sys.argv[1])
    home = tempfile.mkdtemp(prefix="vantrel-idle-")
    try:
        projects = os.path.join(home, ".claude", "projects")
        for i in range(FILES):
            d = os.path.join(projects, f"-src-proj{i // PER_DIR}")
            if i % PER_DIR == 0:
                os.makedirs(d)
            with open(os.path.join(d, f"{i}.jsonl"), "w") as f:
                f.write('{"n":%d}\n' % i)
        os.makedirs(os.path.join(home, "state"))
        with open(os.path.join(home, "state", "connection.json"), "w") as f:
            f.write('{"org_id":"org-1","collector_id":"c-1","convex_url":"https://site.example.test",'
                    '"ingest_url":"http://127.0.0.1:9","expires_at":4102444800000}')
        runtime = os.path.join(home, "runtime")
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_DATA_HOME=os.path.join(home, "data"), VANTREL_STATE_DIR=os.path.join(home, "state"),
                   VANTREL_COLLECTOR_SECRET="secret-1")
        app = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(5)  # start-up and the engine's first tick
        phase("hidden from the start", app.pid)

        # Each second launch shows the window; it is closed again after its first answers.
        png = os.path.join(home, "shot.png")
        took = []
        for _ in range(SHOWS):
            started = time.monotonic()
            subprocess.run([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
            while not first_answers(png):
                if time.monotonic() - started > 30:
                    sys.exit("second launch: no first answers within 30 s")
            took.append(time.monotonic() - started)
            window = run("xdotool search --onlyvisible --name '^Vantrel Desktop$' | head -1")
            run(f"xdotool windowactivate --sync {window} key --clearmodifiers alt+F4")
            while run("xdotool search --onlyvisible --name '^Vantrel Desktop$'"):
                time.sleep(0.05)
            time.sleep(1)
        took.sort()
        print(f"second launch to the page's first answers: median {took[len(took) // 2]:.2f} s, "
              f"min {took[0]:.2f}, max {took[-1]:.2f} ({SHOWS} shows)", flush=True)
        time.sleep(2)
        phase("shown and closed again", app.pid)
        app.send_signal(signal.SIGTERM)
        app.wait(timeout=10)
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
