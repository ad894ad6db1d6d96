#!/usr/bin/env python3
"""System tests of VordaWebAppBrowser: the real program on a virtual display, a local web
server, and a stand-in default browser installed through XDG settings.

Run inside `xvfb-run -a dbus-run-session --`. Arguments: the browser program, and optionally
--agent VordaClient --request vorda-request for the test through the agent.
"""

import argparse
import http.server
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

WAIT_S = 60.0
ARGS = None


def wait_for(predicate, what, timeout=WAIT_S):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


# --- the local web server -------------------------------------------------------------------

HALF = "position:fixed;left:0;width:100%;height:50%;display:block;margin:0;border:0;font-size:30px"


def page(title, body, script=""):
    return (f"<!doctype html><html><head><title>{title}</title></head>"
            f"<body style='margin:0'>{body}<script>{script}</script></body></html>")


def start_page(case, port):
    """A page whose top half does what the case tries and whose bottom half is a new-window
    link to /sentinel: once the sentinel reaches the default browser, the page has done its
    work."""
    top = f"style='{HALF};top:0'"
    actions = {
        "same": f"<a id='act' {top} href='/same'>same window</a>",
        "blank": f"<a id='act' {top} href='/blank-target' target='_blank'>new window</a>",
        "open": f"<button id='act' {top} onclick=\"window.open('/opened')\">open</button>",
        "post": (f"<form method='post' action='/posted'><input type='hidden' name='q' value='v'>"
                 f"<button id='act' {top} type='submit'>post</button></form>"),
        "redirect": f"<a id='act' {top} href='/redirect'>redirect</a>",
        "file": f"<a id='act' {top} href='file:///etc/hostname'>file</a>",
        "blank-file": f"<a id='act' {top} href='file:///etc/hostname' target='_blank'>file</a>",
        "custom": f"<a id='act' {top} href='vorda-custom:payload'>custom</a>",
        "open-custom": (f"<button id='act' {top} onclick=\"window.open('vorda-custom:payload')\">"
                        f"open custom</button>"),
        "mailto": f"<a id='act' {top} href='mailto:help@example.org'>mail</a>",
        "mailto-attach": (f"<a id='act' {top} href='mailto:help@example.org?subject=s"
                          f"&amp;attach=/etc/passwd' target='_blank'>mail with attachment</a>"),
    }
    script = ""
    if case == "script-open":
        # No click: the page opens ten windows by itself, at load and shortly after.
        script = ("for (let i = 0; i < 10; ++i) window.open('/opened-by-script?' + i);"
                  "setTimeout(() => window.open('/opened-by-script?late'), 200);")
    sentinel = (f"<a id='sentinel' style='{HALF};top:50%' href='/sentinel' target='_blank'>"
                f"sentinel</a>")
    if case in actions or case == "script-open":
        # The page renames itself once it sees the pointer: from then on it takes clicks.
        script += (f"document.addEventListener('mousemove', "
                   f"() => {{ document.title = '{ready_title(case)}'; }});")
    return page(f"Start {case}", actions.get(case, "") + sentinel, script)


def ready_title(case):
    return f"Start {case} (ready)"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body=b""):
        with self.server.lock:
            self.server.seen.append((self.command, self.path, body))

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for key, value in headers:
            self.send_header(key, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.record()
        url = urllib.parse.urlsplit(self.path)
        port = self.server.server_address[1]
        if url.path == "/start":
            case = urllib.parse.parse_qs(url.query).get("case", [""])[0]
            self.reply(200, start_page(case, port).encode())
        elif url.path == "/redirect":
            self.reply(302, b"", [("Location", "/redirected")])
        elif url.path in ("/same", "/redirected", "/agent", "/blank-target", "/opened",
                          "/sentinel"):
            self.reply(200, page(url.path[1:].capitalize(), url.path).encode())
        else:
            self.reply(404, page("Not found", "").encode())

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self.record(body)
        if self.path == "/posted":
            self.reply(200, page("Posted", body.decode()).encode())
        else:
            self.reply(404)


class Server:
    def __init__(self):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.seen = []
        self.httpd.lock = threading.Lock()
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def seen(self):
        with self.httpd.lock:
            return [(m, p, b) for m, p, b in self.httpd.seen if p != "/favicon.ico"]

    def count(self, method, path):
        return sum(1 for m, p, _ in self.seen() if m == method and p == path)

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


# --- X11: closing a window as a window manager does -----------------------------------------

WM_DELETE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                         "wm-delete.py")


def close_window(window_id):
    """Sends WM_DELETE_WINDOW, the request a window manager's close button makes."""
    subprocess.run([sys.executable, WM_DELETE, str(window_id)], check=True, timeout=WAIT_S)


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=WAIT_S)


# --- the program under test -----------------------------------------------------------------

class Browser:
    """One run of the program, with its standard output read for load reports."""

    def __init__(self, env, *args, stdin=subprocess.DEVNULL):
        self.proc = subprocess.Popen([ARGS.browser, *args], env=env, stdin=stdin,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.loads = []
        self.errors = []
        self.readers = [
            threading.Thread(target=self._read, args=(self.proc.stdout, self.loads), daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stderr, self.errors), daemon=True),
        ]
        for reader in self.readers:
            reader.start()

    @staticmethod
    def _read(stream, into):
        for line in stream:
            into.append(line.rstrip("\n"))

    def successful_loads(self):
        prefix = "VordaWebAppBrowser: loadFinished ok "
        return [line[len(prefix):] for line in self.loads if line.startswith(prefix)]

    def loaded(self, url):
        return f"VordaWebAppBrowser: loadFinished ok {url}" in self.loads

    def wait_loaded(self, url):
        wait_for(lambda: self.loaded(url), f"{url} to load; stderr: {self.errors[-5:]}")

    def window(self):
        def find():
            out = xdotool("search", "--onlyvisible", "--pid", str(self.proc.pid)).stdout.split()
            return int(out[0]) if out else None
        return wait_for(find, "the program's window")

    def title(self):
        return xdotool("getwindowname", str(self.window())).stdout.strip()

    def size(self):
        """The window's width and height."""
        out = xdotool("getwindowgeometry", "--shell", str(self.window())).stdout
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values["WIDTH"]), int(values["HEIGHT"])

    def click(self, x, y):
        window = self.window()
        xdotool("mousemove", "--window", str(window), str(x), str(y), "click", "1")

    def click_when_ready(self, x, y, title):
        """Clicks once the page answers the pointer (its title becomes `title`): a click that
        comes before the page is laid out and takes input is lost, on a busy machine most of
        all."""
        window = self.window()
        moves = iter(range(10**6))

        def ready():
            # A move to where the pointer already is makes no event: alternate between two.
            xdotool("mousemove", "--window", str(window), str(x + next(moves) % 2), str(y))
            return self.title() == title
        wait_for(ready, f"the page to answer the pointer; title: {self.title()}")
        self.click(x, y)

    def close(self):
        """Closes the window as a user would; returns the exit code."""
        close_window(self.window())
        return self.proc.wait(timeout=WAIT_S)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc.stdin:
            self.proc.stdin.close()
        for reader in self.readers:
            reader.join(timeout=5)
        self.proc.stdout.close()
        self.proc.stderr.close()


def make_desktop(tmp):
    """A private desktop under tmp whose default browser is a stand-in that writes each address
    it is given to a record file. Returns the environment and the record's path."""
    home = os.path.join(tmp, "home")
    config = os.path.join(tmp, "config")
    data = os.path.join(tmp, "data")
    runtime = os.path.join(tmp, "runtime")
    for d in (home, config, os.path.join(data, "applications"), runtime):
        os.makedirs(d, mode=0o700)
    record = os.path.join(tmp, "default-browser.log")
    standin = os.path.join(tmp, "default-browser")
    with open(standin, "w") as f:
        f.write(f'#!/bin/sh\nfor a in "$@"; do printf "%s\\n" "$a" >> "{record}"; done\n')
    os.chmod(standin, 0o755)
    # The stand-in takes every kind of address a page might push at the desktop, so any leak
    # shows up in its record.
    handled = ["x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto",
               "x-scheme-handler/vorda-custom", "x-scheme-handler/file", "text/plain"]
    with open(os.path.join(data, "applications", "vorda-test-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Stand-in browser\n"
                f"Exec={standin} %u\nMimeType={';'.join(handled)};\nNoDisplay=true\n")
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n")
        for mime in handled:
            f.write(f"{mime}=vorda-test-browser.desktop\n")

    env = {k: v for k, v in os.environ.items()
           if k not in ("BROWSER", "DEFAULT_BROWSER", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                        "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID")}
    env.update(HOME=home, XDG_CONFIG_HOME=config, XDG_DATA_HOME=data, XDG_RUNTIME_DIR=runtime,
               XDG_CACHE_HOME=os.path.join(tmp, "cache"), VORDA_BROWSER_REPORT_LOAD="1",
               QT_QPA_PLATFORM="xcb")
    if os.geteuid() == 0:
        env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
    return env, record


class BrowserSystemTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vorda-browser-test-")
        cls.env, cls.record = make_desktop(cls.tmp)
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.browsers = []
        if os.path.exists(self.record):
            os.remove(self.record)

    def tearDown(self):
        for b in self.browsers:
            b.kill()

    def start(self, *args, stdin=subprocess.DEVNULL):
        browser = Browser(self.env, *args, stdin=stdin)
        self.browsers.append(browser)
        return browser

    def handed_over(self):
        try:
            with open(self.record) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_for_sentinel(self, browser, case):
        browser.click_when_ready(300, 600, ready_title(case))
        sentinel = self.server.url("/sentinel")
        wait_for(lambda: sentinel in self.handed_over(), "the sentinel at the default browser")
        # Each hand-over is its own xdg-open; let a stray one land before looking.
        time.sleep(0.5)

    def test_window_keeps_navigations_of_its_own(self):
        cases = [
            ("same", "/same", "Same", ("GET", "/same", b"")),
            ("post", "/posted", "Posted", ("POST", "/posted", b"q=v")),
            ("redirect", "/redirected", "Redirected", ("GET", "/redirect", b"")),
        ]
        for case, loaded, title, request in cases:
            with self.subTest(case):
                start = self.server.url(f"/start?case={case}")
                browser = self.start("-url", start)
                browser.wait_loaded(start)
                browser.click_when_ready(300, 150, ready_title(case))
                browser.wait_loaded(self.server.url(loaded))
                self.assertIn(request, self.server.seen())
                wait_for(lambda: browser.title() == title, f"the title {title}")
                self.assertEqual(self.handed_over(), [])
                self.assertEqual(browser.close(), 0)

    def test_other_navigations_reach_the_default_browser_or_nobody(self):
        cases = [
            ("blank", ["/blank-target"]),
            ("open", ["/opened"]),
            ("script-open", []),
            ("mailto", ["mailto:help@example.org"]),
            ("mailto-attach", ["mailto:help@example.org?subject=s"]),
            ("file", []),
            ("blank-file", []),
            ("custom", []),
            ("open-custom", []),
        ]
        for case, expected in cases:
            with self.subTest(case):
                if os.path.exists(self.record):
                    os.remove(self.record)
                start = self.server.url(f"/start?case={case}")
                browser = self.start("-url", start)
                browser.wait_loaded(start)
                before = len(self.server.seen())
                if case == "script-open":
                    # The page's own windows are asked for by now; none may arrive.
                    time.sleep(0.5)
                else:
                    browser.click_when_ready(300, 150, ready_title(case))
                self.wait_for_sentinel(browser, case)
                wanted = [u if u.startswith("mailto:") else self.server.url(u) for u in expected]
                self.assertEqual(sorted(self.handed_over()),
                                 sorted(wanted + [self.server.url("/sentinel")]))
                # Nothing was fetched and the window kept its page.
                self.assertEqual(self.server.seen()[before:], [])
                self.assertEqual(browser.successful_loads(), [start])
                self.assertEqual(browser.title(), ready_title(case))
                self.assertEqual(browser.close(), 0)

    def test_two_starts_are_two_programs(self):
        first_url = self.server.url("/start?case=first")
        second_url = self.server.url("/start?case=second")
        first = self.start("-url", first_url)
        second = self.start("-url", second_url)
        first.wait_loaded(first_url)
        second.wait_loaded(second_url)
        self.assertNotEqual(first.proc.pid, second.proc.pid)
        self.assertNotEqual(first.window(), second.window())
        self.assertEqual(first.title(), "Start first")
        self.assertEqual(second.title(), "Start second")
        # Closing one leaves the other running.
        self.assertEqual(first.close(), 0)
        self.assertIsNone(second.proc.poll())
        self.assertEqual(second.title(), "Start second")
        self.assertEqual(second.close(), 0)

    def test_the_window_shows_only_web_addresses_from_the_command_line(self):
        page = self.server.url("/start?case=command-line")
        local = os.path.join(self.tmp, "local.html")
        with open(local, "w") as f:
            f.write("<title>Local</title>local")
        cases = [
            ("a web address", ["-url", page], page, "Start command-line"),
            ("no arguments", [], "about:blank", None),
            ("-url without an address", ["-url"], "about:blank", None),
            ("words that make no address", ["-url", "not an address"], "about:blank", None),
            ("a local file", ["-url", "file://" + local], "about:blank", None),
            ("a data page", ["-url", "data:text/html,<title>Posing</title>"], "about:blank",
             None),
            ("javascript", ["-url", "javascript:document.title='Posing'"], "about:blank", None),
            ("http without a host", ["-url", "http:/etc/passwd"], "about:blank", None),
        ]
        for name, args, shown, title in cases:
            with self.subTest(name):
                browser = self.start(*args)
                browser.wait_loaded(shown)
                self.assertEqual(browser.successful_loads(), [shown])
                self.assertIsNone(browser.proc.poll())
                if title:
                    wait_for(lambda: browser.title() == title, f"the title {title}")
                else:
                    self.assertNotIn(browser.title(), ("Local", "Posing"))
                self.assertEqual(browser.close(), 0)

    def test_an_option_as_the_address_never_reaches_qt(self):
        # Were the pair handed to Qt, it would apply this style sheet and the window would
        # grow to its minimum size.
        sheet = os.path.join(self.tmp, "grow.qss")
        with open(sheet, "w") as f:
            f.write("QMainWindow { min-width: 1200px; min-height: 900px; }\n")
        browser = self.start("-url", "-stylesheet=" + sheet)
        browser.wait_loaded("about:blank")
        width, height = browser.size()
        self.assertLess(width, 1200)
        self.assertLess(height, 900)
        self.assertEqual(browser.close(), 0)

    def test_address_on_standard_input(self):
        page = self.server.url("/start?case=standard-input")
        cases = [
            ("one line", (page + "\n").encode(), page),
            ("the first of two lines", (page + "\nfile:///etc/passwd\n").encode(), page),
            ("a local file", b"file:///etc/passwd\n", "about:blank"),
            # Longer than the program takes, shorter than the pipe holds.
            ("too long a line", b"https://a.example/" + b"a" * 20000 + b"\n", "about:blank"),
            ("a writer that never writes", None, "about:blank"),
        ]
        for name, written, shown in cases:
            with self.subTest(name):
                started = time.monotonic()
                browser = self.start("-url", "-", stdin=subprocess.PIPE)
                if written is not None:
                    try:
                        browser.proc.stdin.write(written.decode())
                        browser.proc.stdin.flush()
                    except BrokenPipeError:
                        pass
                # The pipe stays open: the read must end by itself.
                browser.wait_loaded(shown)
                self.assertLess(time.monotonic() - started, WAIT_S)
                self.assertEqual(browser.successful_loads(), [shown])
                self.assertEqual(browser.close(), 0)

    def test_closing_the_window_ends_the_program(self):
        start = self.server.url("/start?case=close")
        browser = self.start("-url", start)
        browser.wait_loaded(start)
        window = browser.window()
        close_window(window)
        self.assertEqual(browser.proc.wait(timeout=WAIT_S), 0)
        # The engine's helper processes go with it.
        wait_for(lambda: subprocess.run(["pgrep", "-P", str(browser.proc.pid)],
                                        capture_output=True).returncode != 0,
                 "the engine's helpers to end")


class BrowserThroughAgentTest(unittest.TestCase):
    def setUp(self):
        if not (ARGS.agent and ARGS.request):
            self.skipTest("the agent is not built")

    def test_browser_link_starts_the_browser_with_the_address_out_of_sight(self):
        tmp = tempfile.mkdtemp(prefix="vorda-agent-browser-")
        server = Server()
        agent = None
        browsers = []
        try:
            env, _ = make_desktop(tmp)
            # The agent takes the language from the locale; de_DE gives "de".
            env.update(LC_ALL="de_DE.UTF-8", LANG="de_DE.UTF-8")
            agent = subprocess.Popen([ARGS.agent, "--socket-dir", tmp, "--request-pace-ms", "0"],
                                     env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True)
            log = []
            reader = threading.Thread(target=lambda: log.extend(agent.stderr), daemon=True)
            reader.start()
            socket = os.path.join(tmp, "vorda-" + pwd.getpwuid(os.getuid())[0])
            wait_for(lambda: os.path.exists(socket), "the agent's endpoint")

            def ask(link):
                # A record's text ends at its first absent field, so the job id carries the link.
                reply = subprocess.run([ARGS.request, "--socket-dir", tmp, "--type",
                                        "BrowserLink", "--job-id", "42", "--browser-link", link,
                                        "--timeout", "60"],
                                       capture_output=True, text=True, timeout=90)
                self.assertEqual(reply.returncode, 0, reply.stderr)
                self.assertIn("BrowserLink", reply.stdout)

            def children():
                """The agent's child processes, with their command lines."""
                found = []
                for pid in os.listdir("/proc"):
                    if not pid.isdigit():
                        continue
                    try:
                        with open(f"/proc/{pid}/stat") as f:
                            parent = int(f.read().rsplit(")", 1)[1].split()[1])
                        with open(f"/proc/{pid}/cmdline", "rb") as f:
                            argv = f.read().split(b"\0")[:-1]
                    except (OSError, IndexError, ValueError):
                        continue
                    if parent == agent.pid:
                        found.append((int(pid), argv))
                return found

            # A local file: answered, logged by its scheme, nothing started.
            ask("file:///etc/passwd")
            wait_for(lambda: any("scheme: file" in line for line in log), "the log line")
            self.assertFalse(any("/etc/passwd" in line for line in log), log)
            time.sleep(0.5)
            self.assertEqual(children(), [])

            link = server.url("/agent?lang=%%%lang%%%&token=s3cret")
            ask(link)
            wait_for(lambda: ("GET", "/agent?lang=de&token=s3cret", b"") in server.seen(),
                     "the browser to fetch the page")
            started = wait_for(children, "the browser process")
            browsers.extend(pid for pid, _ in started)
            self.assertEqual(len(started), 1)
            pid, argv = started[0]
            self.assertEqual(os.path.realpath(argv[0]), os.path.realpath(os.fsencode(ARGS.browser)))
            self.assertEqual(argv[1:], [b"-url", b"-"])
            # No process shows the address to other users.
            for other in os.listdir("/proc"):
                try:
                    with open(f"/proc/{other}/cmdline", "rb") as f:
                        self.assertNotIn(b"s3cret", f.read(), f"process {other}")
                except OSError:
                    continue
        finally:
            for pid in browsers:
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            if agent:
                agent.terminate()
                agent.wait(timeout=WAIT_S)
            server.stop()
            shutil.rmtree(tmp, ignore_errors=True)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("browser")
    parser.add_argument("--agent")
    parser.add_argument("--request")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
