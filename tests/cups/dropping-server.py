#!/usr/bin/env python3
"""A print server whose answer to the document never arrives. Plain IPP over HTTP on
127.0.0.1; it answers Get-Printer-Attributes (accepting jobs, PDF). Writes its port to
PORT_FILE, one line per upload it broke off to DROPS_FILE, and each document it stored whole
to DIR/stored-N.
    dropping-server.py PORT_FILE DROPS_FILE [MODE DIR]
MODE print-job (the default): takes Print-Job only, reads the start of the document, then
resets the connection. drop-after-store: takes Create-Job and Send-Document, stores the whole
document, then resets the connection; Get-Job-Attributes says the job completed.
silent-after-store: the same, but it goes silent instead, also to every later request.
over-quota: refuses Create-Job with account-limit-reached."""
import http.server
import os
import socket
import struct
import sys
import threading

PRINT_JOB = 0x0002
SEND_DOCUMENT = 0x0006
CREATE_JOB = 0x0005
GET_JOB_ATTRIBUTES = 0x0009
GET_PRINTER_ATTRIBUTES = 0x000B

MODE = sys.argv[3] if len(sys.argv) > 3 else "print-job"
FOLDER = sys.argv[4] if len(sys.argv) > 4 else None
lock = threading.Lock()
state = {"next_job": 100, "silent": False}


def attribute(tag, name, value):
    return (struct.pack(">BH", tag, len(name)) + name.encode() + struct.pack(">H", len(value))
            + value)


def enum(value):
    return struct.pack(">I", value)


def answer(request_id, operation):
    over_quota = MODE == "over-quota" and operation == CREATE_JOB
    body = struct.pack(">BBHI", 2, 0, 0x049E if over_quota else 0x0000, request_id)
    body += b"\x01"
    body += attribute(0x47, "attributes-charset", b"utf-8")
    body += attribute(0x48, "attributes-natural-language", b"en")
    if over_quota:
        body += attribute(0x41, "status-message", b"the page quota is used up")
    elif operation == CREATE_JOB:
        with lock:
            state["next_job"] += 1
            job = state["next_job"]
        body += b"\x02"
        body += attribute(0x21, "job-id", enum(job))
        body += attribute(0x23, "job-state", enum(4))
        body += attribute(0x44, "job-state-reasons", b"job-incoming")
    elif operation == GET_JOB_ATTRIBUTES:
        body += b"\x02"
        body += attribute(0x23, "job-state", enum(9))
        body += attribute(0x44, "job-state-reasons", b"job-completed-successfully")
    else:
        body += b"\x04"
        body += attribute(0x22, "printer-is-accepting-jobs", b"\x01")
        body += attribute(0x49, "document-format-supported", b"application/pdf")
        if MODE != "print-job":
            body += attribute(0x23, "operations-supported", enum(CREATE_JOB))
            for operation_id in (SEND_DOCUMENT, GET_JOB_ATTRIBUTES, PRINT_JOB):
                body += attribute(0x23, "", enum(operation_id))
    body += b"\x03"
    return body


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def reset(self):
        # A reset, not an orderly close: the client sees the exchange break off.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()
        self.close_connection = True

    def go_silent(self):
        # Holds the connection without a word until the client gives up.
        self.connection.settimeout(600)
        while self.connection.recv(65536):
            pass
        self.close_connection = True

    def do_POST(self):
        if state["silent"]:
            self.go_silent()
            return
        if MODE == "print-job" and self.headers.get("Content-Length", "0") != "0":
            head = self.rfile.read(8)
            _, operation, request_id = struct.unpack(">HHI", head)
            if operation == PRINT_JOB:
                self.rfile.read(64)
                with open(sys.argv[2], "a") as drops:
                    drops.write("dropped\n")
                self.reset()
                return
            self.rfile.read(int(self.headers["Content-Length"]) - 8)
        else:
            data = self.body()
            _, operation, request_id = struct.unpack(">HHI", data[:8])
            if operation == SEND_DOCUMENT:
                # The document follows the attributes, from the first %PDF on.
                with lock:
                    stored = len([n for n in os.listdir(FOLDER) if n.startswith("stored-")])
                    with open(os.path.join(FOLDER, "stored-%d" % (stored + 1)), "wb") as out:
                        out.write(data[data.find(b"%PDF"):])
                with open(sys.argv[2], "a") as drops:
                    drops.write("stored, no answer\n")
                if MODE == "silent-after-store":
                    state["silent"] = True
                    self.go_silent()
                else:
                    self.reset()
                return
        body = answer(request_id, operation)
        self.send_response(200)
        self.send_header("Content-Type", "application/ipp")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[1], "w") as port_file:
    port_file.write("%d\n" % server.server_address[1])
server.serve_forever()
