#!/usr/bin/env python3
"""Start to first page loaded: VordaWebAppBrowser against a minimal QWebEngineView program
loading the same local page, alternating runs, on one virtual display. Prints the medians and
their ratio (browser / baseline).

Usage: bench_browser_startup.py BROWSER BASELINE [--runs N]
"""

import argparse
import http.server
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PAGE = ("<!doctype html><html><head><title>Bench page</title></head><body>"
        + "".join(f"<p>Paragraph {i} of a small local page.</p>" for i in range(200))
        + "</body></html>")


def serve(folder):
    handler = lambda *a, **k: http.server.SimpleHTTPRequestHandler(*a, directory=folder, **k)
    http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


def time_to_load(command, url, env):
    marker = f"loadFinished ok {url}"
    start = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        for line in proc.stdout:
            if marker in line:
                return time.monotonic() - start
        raise RuntimeError(f"{command[0]} ended without loading the page")
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        proc.stdout.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("browser")
    parser.add_argument("baseline")
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="vorda-bench-browser-") as tmp:
        site = os.path.join(tmp, "site")
        os.mkdir(site)
        with open(os.path.join(site, "page.html"), "w") as f:
            f.write(PAGE)
        httpd = serve(site)
        url = f"http://127.0.0.1:{httpd.server_address[1]}/page.html"
        env = dict(os.environ, VORDA_BROWSER_REPORT_LOAD="1", HOME=tmp,
                   XDG_RUNTIME_DIR=tmp, XDG_CACHE_HOME=os.path.join(tmp, "cache"))
        if os.geteuid() == 0:
            env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"

        sides = {"VordaWebAppBrowser": [args.browser, "-url", url],
                 "minimal QWebEngineView": [args.baseline, url]}
        times = {name: [] for name in sides}
        # One warm-up each so that neither side pays for a cold disk cache alone.
        for command in sides.values():
            time_to_load(command, url, env)
        for _ in range(args.runs):
            for name, command in sides.items():
                times[name].append(time_to_load(command, url, env))
        httpd.shutdown()

    for name, values in times.items():
        print(f"{name:24s} median {statistics.median(values) * 1000:7.1f} ms  "
              f"runs {' '.join(f'{v * 1000:.0f}' for v in values)}")
    ratio = statistics.median(times["VordaWebAppBrowser"]) / statistics.median(
        times["minimal QWebEngineView"])
    print(f"ratio (VordaWebAppBrowser / minimal QWebEngineView, medians): {ratio:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
