"""Run by the device lab as its command, so that the programs it starts share the lab's simulated
devices and a test can kill one (as a crash or a power cut would) and start the next on the same
devices, in whatever state the killed one left them:

    tessard-devlab --scenario S -- python3 devlab_keeper.py

Standard input, one command a line: "start PROGRAM ARGS..." reaps the program started before (the
test has killed it), starts the new one with its standard input held open and answers
"STARTED pid=PID"; every line the program then writes to its standard output follows unchanged.
At the end of input the keeper closes the running program's standard input, waits for it and
exits 0.
"""
import os
import re
import subprocess
import sys
import threading

out = threading.Lock()


def environment_for(program):
    """The environment a program starts with: a sanitizer runtime it is linked against (a
    sanitizer build of the tree) goes before the lab's umockdev preload, as the lab puts it for
    its own command, or the program refuses to start."""
    env = dict(os.environ)
    try:
        dynamic = subprocess.run(["readelf", "-d", program], capture_output=True, text=True).stdout
    except OSError:
        return env
    runtimes = re.findall(r"\(NEEDED\)\s+Shared library: \[(lib[at]san\.so[^\]]*)\]", dynamic)
    if runtimes:
        env["LD_PRELOAD"] = ":".join(runtimes + [env.get("LD_PRELOAD", "")]).rstrip(":")
    return env


def relay(program):
    for line in program.stdout:
        with out:
            sys.stdout.buffer.write(line)
            sys.stdout.flush()


def main():
    running = None
    for line in sys.stdin:
        words = line.split()
        if len(words) < 2 or words[0] != "start":
            continue
        if running is not None:
            running.wait()
        running = subprocess.Popen(words[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   env=environment_for(words[1]))
        with out:
            print("STARTED pid=%d" % running.pid, flush=True)
        threading.Thread(target=relay, args=(running,), daemon=True).start()
    if running is not None and running.poll() is None:
        running.stdin.close()
        running.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
