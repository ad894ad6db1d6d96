#!/usr/bin/env python3
"""A TLS print server on 127.0.0.1 that shows its own certificate and, on exactly one
connection, another one: the connection right after the K-th event (K = 0: the first one).
Every connection's received bytes are kept in LOG_DIR/conn-N-own or LOG_DIR/conn-N-other.

    swapping-server.py PORT_FILE LOG_DIR OWN_CERT OWN_KEY OTHER_CERT OTHER_KEY MODE K POLICY

MODE
  after-401      the event is a 401 answer; 200 answers keep the connection
  after-close    every answer says "Connection: close"; the event is any answer
  empty-401      401 answers have an empty body; no swap
  local-401      401 answers offer "Local" authentication (a local scheduler's certificate)
                 before Basic; no swap
  trickle        the first answer goes out one byte every 0.8 s; no swap
  trickle-plain  the same without TLS
POLICY
  open           Get-Printer-Attributes without a login, Print-Job with one
  closed         every request needs the login
The login is alice:PASSWORD-MARK (HTTP Basic). A 401 always closes the connection."""
import base64
import os
import socket
import ssl
import struct
import sys
import threading
import time

port_file, log_dir, own_cert, own_key, other_cert, other_key, mode, k, policy = sys.argv[1:10]
k = int(k)
SWAP = mode in ("after-401", "after-close")
CREDENTIALS = "Basic " + base64.b64encode(b"alice:PASSWORD-MARK").decode()
GET_PRINTER_ATTRIBUTES = 0x000B
PRINT_JOB = 0x0002

lock = threading.Lock()
state = {"events": 0, "swap_next": SWAP and k == 0, "swapped": False, "connections": 0}


def context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


own = context(own_cert, own_key)
other = context(other_cert, other_key)


def event():
    """Counts an event; the connection after the K-th one gets the other certificate."""
    with lock:
        state["events"] += 1
        if SWAP and state["events"] == k and not state["swapped"]:
            state["swap_next"] = True


def attribute(tag, name, value):
    return (struct.pack(">BH", tag, len(name)) + name.encode() + struct.pack(">H", len(value))
            + value)


def ipp_answer(operation, request_id):
    body = struct.pack(">BBHI", 2, 0, 0x0000, request_id)
    body += b"\x01"
    body += attribute(0x47, "attributes-charset", b"utf-8")
    body += attribute(0x48, "attributes-natural-language", b"en")
    if operation == PRINT_JOB:
        body += b"\x02"
        body += attribute(0x21, "job-id", struct.pack(">i", 42))
        body += attribute(0x23, "job-state", struct.pack(">i", 9))
    else:
        body += b"\x04"
        body += attribute(0x22, "printer-is-accepting-jobs", b"\x01")
        body += attribute(0x49, "document-format-supported", b"application/pdf")
    body += b"\x03"
    return body


class Recorder:
    def __init__(self, conn, path):
        self.conn = conn
        self.log = open(path, "ab", buffering=0)
        self.buffer = b""

    def fill(self):
        data = self.conn.recv(65536)
        if not data:
            raise EOFError
        self.log.write(data)
        self.buffer += data

    def until(self, marker):
        while marker not in self.buffer:
            self.fill()
        head, self.buffer = self.buffer.split(marker, 1)
        return head

    def exactly(self, size):
        while len(self.buffer) < size:
            self.fill()
        data, self.buffer = self.buffer[:size], self.buffer[size:]
        return data


def respond(conn, status, body, close):
    head = "HTTP/1.1 %s\r\nContent-Length: %d\r\n" % (status, len(body))
    if body:
        head += "Content-Type: %s\r\n" % (
            "application/ipp" if status.startswith("200") else "text/plain")
    if status.startswith("401"):
        head += 'WWW-Authenticate: %sBasic realm="print"\r\n' % (
            'Local trc="y", ' if mode == "local-401" else "")
    if close:
        head += "Connection: close\r\n"
    conn.sendall(head.encode() + b"\r\n" + body)


def serve(conn, recorder):
    answered = False
    while True:
        head = recorder.until(b"\r\n\r\n").decode("latin-1")
        headers = {}
        for line in head.split("\r\n")[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        start = recorder.exactly(8)
        _, operation, request_id = struct.unpack(">HHI", start)
        needs_login = policy == "closed" or operation == PRINT_JOB
        if needs_login and headers.get("authorization") != CREDENTIALS:
            event()
            respond(conn, "401 Unauthorized", b"" if mode == "empty-401" else b"Unauthorized\n",
                    True)
            return
        if headers.get("expect", "").lower() == "100-continue":
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        recorder.exactly(length - 8)
        body = ipp_answer(operation, request_id)
        if mode.startswith("trickle") and not answered:
            for byte in b"HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n" + b"x" * 4096:
                conn.sendall(bytes([byte]))
                time.sleep(0.8)
        answered = True
        close = mode == "after-close"
        if close:
            event()
        respond(conn, "200 OK", body, close)
        if close:
            return


def handle(raw, number):
    with lock:
        swapped = state["swap_next"]
        state["swap_next"] = False
        state["swapped"] = state["swapped"] or swapped
    path = os.path.join(log_dir, "conn-%d-%s" % (number, "other" if swapped else "own"))
    open(path, "ab").close()
    try:
        conn = raw if mode == "trickle-plain" else (other if swapped else own).wrap_socket(
            raw, server_side=True)
    except (ssl.SSLError, OSError):
        raw.close()
        return
    try:
        serve(conn, Recorder(conn, path))
    except (EOFError, ssl.SSLError, OSError, struct.error, ValueError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(16)
with open(port_file + ".part", "w") as out:
    out.write("%d\n" % listener.getsockname()[1])
os.rename(port_file + ".part", port_file)
number = 0
while True:
    raw, _ = listener.accept()
    number += 1
    threading.Thread(target=handle, args=(raw, number), daemon=True).start()
