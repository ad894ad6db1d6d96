#!/usr/bin/env python3
"""The round trip as an outside client sees it: one Python (pyzmq) client alternates requests
between the real agent program and a bare ZeroMQ REP echo (a process of its own), each after
a short pause so that both are idle when it comes. The request is a "BrowserLink" whose
address the agent refuses (answered and logged, no program started). The agent runs without
its pause between requests (--request-pace-ms 0): the pace is a deliberate limit, not a cost.
Each round gives the ratio of the two medians; the figure is the median over the rounds.

    bench_round_trip_client.py AGENT BARE_ECHO
"""
import getpass
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

try:
    import zmq
except ImportError:
    print("bench_round_trip_client: skipped, python3-zmq is missing")
    sys.exit(0)

ROUNDS = 15
PAIRS_PER_ROUND = 200
PAUSE_S = 0.003
START_DEADLINE_S = 60
REQUEST = (b'{"messageType":"BrowserLink","jobId":"4711","login":"alice",'
           b'"browserLink":"file:///srv/release?lang=%%%lang%%%&job=4711"}')


def wait_for_socket(path, process, what):
    deadline = time.monotonic() + START_DEADLINE_S
    while not os.path.exists(path):
        if process.poll() is not None or time.monotonic() > deadline:
            raise SystemExit(f"bench_round_trip_client: {what} did not create {path}")
        time.sleep(0.05)


def main():
    agent_path, echo_path = sys.argv[1], sys.argv[2]
    folder = tempfile.mkdtemp(prefix="vorda-bench-client-")
    processes = []
    context = zmq.Context()
    try:
        env = dict(os.environ, XDG_RUNTIME_DIR=folder)
        if "DISPLAY" not in env and "WAYLAND_DISPLAY" not in env:
            env["QT_QPA_PLATFORM"] = "offscreen"
        agent = subprocess.Popen(
            [agent_path, "--socket-dir", folder, "--browser-path", "/bin/true",
             "--request-pace-ms", "0"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(agent)
        echo_socket = os.path.join(folder, "echo")
        echo = subprocess.Popen([echo_path, echo_socket], stdout=subprocess.DEVNULL)
        processes.append(echo)
        agent_socket = os.path.join(folder, "vorda-" + getpass.getuser())
        wait_for_socket(agent_socket, agent, "the agent")
        wait_for_socket(echo_socket, echo, "the echo")

        def connect(path):
            socket = context.socket(zmq.REQ)
            socket.setsockopt(zmq.LINGER, 0)
            socket.setsockopt(zmq.RCVTIMEO, 5000)
            socket.connect("ipc://" + path)
            return socket

        to_agent, to_echo = connect(agent_socket), connect(echo_socket)

        def round_trip(socket):
            start = time.perf_counter()
            socket.send(REQUEST)
            socket.recv()
            return (time.perf_counter() - start) * 1e6

        for _ in range(50):  # both connections made and warm
            round_trip(to_agent)
            round_trip(to_echo)
        ratios, ours_rounds, floor_rounds = [], [], []
        for r in range(ROUNDS):
            ours, floor = [], []
            for i in range(PAIRS_PER_ROUND):
                agent_first = (r + i) % 2 == 1
                for side in (0, 1):
                    to_the_agent = (side == 0) == agent_first
                    time.sleep(PAUSE_S)
                    us = round_trip(to_agent if to_the_agent else to_echo)
                    (ours if to_the_agent else floor).append(us)
            a, b = statistics.median(ours), statistics.median(floor)
            ours_rounds.append(a)
            floor_rounds.append(b)
            ratios.append(a / b)
        print(f"round trip, Python client: agent {statistics.median(ours_rounds):.1f} us, "
              f"bare echo process {statistics.median(floor_rounds):.1f} us (medians of "
              f"{ROUNDS} interleaved rounds of {PAIRS_PER_ROUND} each)")
        print(f"figure round trip (Python client): {statistics.median(ratios):.2f} (aim <= 1.2)")
    except zmq.error.Again:
        raise SystemExit("bench_round_trip_client: no reply within 5 s")
    finally:
        context.destroy(linger=0)
        for process in processes:
            process.send_signal(signal.SIGTERM)
        for process in processes:
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
