#!/usr/bin/env python3
"""Starts cupsd on demand (-l, the systemd socket protocol) with one listening socket bound to
ADDRESS:PORT, e.g. the IPv4-mapped ::ffff:127.0.0.2: still loopback traffic, which neither
libcups nor cupsd counts as local, so Negotiate is offered.
usage: cupsd-on-socket.py ADDRESS PORT CUPSD ARGS..."""
import os
import socket
import sys

address, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((address, port))
s.listen(128)
os.dup2(s.fileno(), 3)
os.set_inheritable(3, True)
os.environ['LISTEN_FDS'] = '1'
os.environ['LISTEN_PID'] = str(os.getpid())
os.execvp(sys.argv[3], sys.argv[3:])
