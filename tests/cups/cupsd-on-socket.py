#!/usr/bin/env python3
"""Starts cupsd on demand (-l, the systemd socket protocol) with a listening socket bound to
ADDRESS:PORT, e.g. the IPv4-mapped ::ffff:127.0.0.2 (still loopback traffic, which neither
libcups nor cupsd counts as local, so Negotiate is offered), and a socket file at SOCKET, as
cupsd ends itself without a way in for the local machine.
usage: cupsd-on-socket.py ADDRESS PORT SOCKET CUPSD ARGS..."""
import os
import socket
import sys

address, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
network = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
network.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
network.bind((address, port))
network.listen(128)
local = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
local.bind(path)
os.chmod(path, 0o777)
local.listen(128)
for fd, sock in ((3, network), (4, local)):
    os.dup2(sock.fileno(), fd)
    os.set_inheritable(fd, True)
os.environ['LISTEN_FDS'] = '2'
os.environ['LISTEN_PID'] = str(os.getpid())
os.execvp(sys.argv[4], sys.argv[4:])
