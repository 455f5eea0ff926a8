#!/usr/bin/python3
"""The shipped PipeWire virtual microphone, headless: run under dbus-run-session, this starts
pipewire and wireplumber (a runtime, state and config folder of its own, no audio device: the
graph's dummy driver), then `pipewire -c` with a shipped filter-chain configuration, plays a
file into the sink quindle_in with pw-play and records the source quindle_out with pw-record.

The recording must be the effect's output: `quindle render` of the same file with the same
values, sample for sample, after alignment. The configuration is the shipped preset's with the
random events and the noise turned off (self noise, hum, static, dropouts, pops, clock jitter,
gate chatter): those run on the silence the chain processes before the file arrives, whose
length no one controls. With them off, the effect's state after a second of silence no longer
depends on its length, and the file starts with 1.5 s of it. The recording then holds exact
zeros until the effect's first non-zero output, then the CLI's output, then more of the filters'
ringing and silence after the file ends (the CLI stops there).

usage: pipewire_check.py LV2_DIR PIPEWIRE_CONF_DIR CLI WORKDIR
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np
import soundfile as sf

RATE = 48000
PRESET = "telephone"
# Parameters whose randomness or running phase would make the output depend on how long the
# chain ran before the file arrived.
QUIET = ("self_noise", "hum_amount", "static_density", "connection_amount", "pop_amount",
         "clock_jitter", "gate_chatter")


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def wait_for(what, test, timeout=20.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if test():
            return
        time.sleep(0.1)
    fail(f"timed out after {timeout:g} s waiting for {what}")


def output(cmd, env):
    return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=20).stdout


def test_signal():
    """1.5 s of silence, 2 s of a voice-like tone with a syllable envelope, 0.5 s of silence."""
    t = np.arange(2 * RATE) / RATE
    voice = sum(np.sin(2 * np.pi * 180 * h * t) / h for h in range(1, 6))
    voice *= 0.3 * (0.55 + 0.45 * np.sin(2 * np.pi * 3.3 * t))
    return np.concatenate([np.zeros(int(1.5 * RATE)), voice, np.zeros(RATE // 2)]).astype(
        np.float32)


def main():
    if len(sys.argv) != 5:
        fail(__doc__)
    lv2_dir, conf_dir, cli, workdir = sys.argv[1:5]
    for tool in ("pipewire", "wireplumber", "pw-play", "pw-record", "pw-link", "pw-cli"):
        if shutil.which(tool) is None:
            fail(f"{tool} is not installed (Debian: pipewire, pipewire-bin, wireplumber)")
    if "DBUS_SESSION_BUS_ADDRESS" not in os.environ:
        fail("run under dbus-run-session: wireplumber needs a session bus")
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)

    with open(os.path.join(conf_dir, f"{PRESET}.conf"), encoding="utf-8") as f:
        conf = f.read()
    for sym in QUIET:
        conf, n = re.subn(rf'("{sym}" = )\S+', r"\g<1>0.0", conf)
        if n != 1:
            fail(f"{PRESET}.conf sets {sym} {n} times, expected once")
    values = dict(re.findall(r'^\s+"(\w+)" = (\S+)$', conf, re.M))
    if len(values) != 29:
        fail(f"{PRESET}.conf sets {len(values)} controls, expected the 29 parameters")
    conf_path = os.path.join(workdir, "mic.conf")
    with open(conf_path, "w", encoding="utf-8") as f:
        f.write(conf)

    src = os.path.join(workdir, "in.wav")
    sf.write(src, test_signal(), RATE, subtype="FLOAT")
    ref_path = os.path.join(workdir, "cli.wav")
    cmd = [cli, "render", src, ref_path, "--format", "float", "--quiet"]
    for sym, v in values.items():
        cmd += ["-p", f"{sym}={v}"]
    subprocess.run(cmd, check=True)
    ref, _ = sf.read(ref_path, dtype="float32")

    # Everything of this session in one short temporary folder (the socket path has a limit).
    home = tempfile.mkdtemp(prefix="qpw.")
    env = dict(os.environ)
    for key in ("PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "PULSE_SERVER", "JACK_DEFAULT_SERVER"):
        env.pop(key, None)
    env.update({"XDG_RUNTIME_DIR": home, "XDG_STATE_HOME": os.path.join(home, "state"),
                "XDG_CONFIG_HOME": os.path.join(home, "config"),
                "LV2_PATH": os.path.abspath(lv2_dir), "DISABLE_RTKIT": "1",
                # Room for a shared machine: a late cycle would be a gap in the recording.
                "PIPEWIRE_LATENCY": f"2048/{RATE}"})
    procs = []

    def start(name, cmd):
        log = open(os.path.join(workdir, f"{name}.log"), "w")
        procs.append((name, subprocess.Popen(cmd, env=env, stdout=log, stderr=subprocess.STDOUT,
                                             stdin=subprocess.DEVNULL)))
        return procs[-1][1]

    def alive():
        for name, p in procs:
            if p.poll() is not None and name not in ("pw-record",):
                log = open(os.path.join(workdir, f"{name}.log")).read()
                fail(f"{name} exited with {p.returncode}:\n{log}")

    try:
        start("pipewire", ["pipewire"])
        wait_for("the pipewire socket", lambda: alive() or os.path.exists(
            os.path.join(home, "pipewire-0")))
        start("wireplumber", ["wireplumber"])
        start("mic", ["pipewire", "-c", conf_path])

        def nodes():
            alive()
            text = output(["pw-cli", "ls", "Node"], env)
            return 'node.name = "quindle_in"' in text and 'node.name = "quindle_out"' in text
        wait_for("the nodes quindle_in and quindle_out", nodes)
        print("ok   pipewire, wireplumber and the filter-chain run: quindle_in, quindle_out")

        rec_path = os.path.join(workdir, "rec.wav")
        rec = start("pw-record", ["pw-record", "--target", "quindle_out", "--format", "f32",
                                  "--channels", "1", "--rate", str(RATE), rec_path])
        wait_for("pw-record linked to quindle_out", lambda: re.search(
            r"^quindle_out:\S+\n\s+\|->", output(["pw-link", "-l"], env), re.M) is not None)
        play = subprocess.run(["pw-play", "--target", "quindle_in", src], env=env,
                              capture_output=True, text=True, timeout=60)
        if play.returncode != 0:
            fail(f"pw-play exited with {play.returncode}: {play.stderr}")
        time.sleep(0.5)
        rec.send_signal(signal.SIGINT)
        rec.wait(timeout=10)
    finally:
        for name, p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(home, ignore_errors=True)

    got, got_rate = sf.read(rec_path, dtype="float32")
    if got_rate != RATE:
        fail(f"pw-record wrote {got_rate} Hz")
    if not np.any(got):
        fail(f"the recording ({len(got)} frames) is silent: nothing came through quindle_out")
    a, b = int(np.flatnonzero(got)[0]), int(np.flatnonzero(ref)[0])
    n = len(ref) - b
    seg = got[a:a + n]
    if len(seg) < n:
        fail(f"the recording ends {n - len(seg)} frames before the effect's output does")
    diff = np.flatnonzero(seg.view(np.uint32) != ref[b:].view(np.uint32))
    if len(diff):
        fail(f"{len(diff)} of {n} frames differ from quindle render after alignment, the first "
             f"at frame {b + diff[0]} of the CLI's output ({seg[diff[0]]!r} against "
             f"{ref[b + diff[0]]!r}); a late cycle (xrun) on a busy machine shows as a gap")
    print(f"ok   the recording equals quindle render bit for bit: {n} frames from the first "
          f"non-zero one (CLI frame {b}, recording frame {a}, so an offset of {a - b}), after "
          f"{a} frames of exact silence and before {len(got) - a - n} more of ringing and silence")
    return 0


if __name__ == "__main__":
    sys.exit(main())
