#!/usr/bin/env python3
"""A print server that breaks off every upload: it answers Get-Printer-Attributes (accepting
jobs, PDF), and on Print-Job reads the start of the document, then resets the connection.
Plain IPP over HTTP on 127.0.0.1. Writes its port to PORT_FILE, and one line per dropped
upload to DROPS_FILE.
    dropping-server.py PORT_FILE DROPS_FILE"""
import http.server
import socket
import struct
import sys

GET_PRINTER_ATTRIBUTES = 0x000B
PRINT_JOB = 0x0002


def attribute(tag, name, value):
    return (struct.pack(">BH", tag, len(name)) + name.encode() + struct.pack(">H", len(value))
            + value)


def answer(request_id):
    body = struct.pack(">BBHI", 2, 0, 0x0000, request_id)
    body += b"\x01"
    body += attribute(0x47, "attributes-charset", b"utf-8")
    body += attribute(0x48, "attributes-natural-language", b"en")
    body += b"\x04"
    body += attribute(0x22, "printer-is-accepting-jobs", b"\x01")
    body += attribute(0x49, "document-format-supported", b"application/pdf")
    body += b"\x03"
    return body


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        head = self.rfile.read(8)
        _, operation, request_id = struct.unpack(">HHI", head)
        if operation == PRINT_JOB:
            self.rfile.read(64)
            with open(sys.argv[2], "a") as drops:
                drops.write("dropped\n")
            # A reset, not an orderly close: the client sees the upload break off.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
            return
        length = int(self.headers.get("Content-Length", "0"))
        if length > 8:
            self.rfile.read(length - 8)
        elif self.headers.get("Transfer-Encoding", "") == "chunked":
            pass  # a Get-Printer-Attributes request fits the first read
        body = answer(request_id)
        self.send_response(200)
        self.send_header("Content-Type", "application/ipp")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[1], "w") as port_file:
    port_file.write("%d\n" % server.server_address[1])
server.serve_forever()
