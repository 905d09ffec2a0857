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
import subprocess
import sys
import threading

out = threading.Lock()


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
        running = subprocess.Popen(words[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        with out:
            print("STARTED pid=%d" % running.pid, flush=True)
        threading.Thread(target=relay, args=(running,), daemon=True).start()
    if running is not None and running.poll() is None:
        running.stdin.close()
        running.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
