"""A tiny loopback server whose every connection runs a scripted handler.

Used where a test needs a peer that misbehaves on purpose: closes right after
a request, never answers, resets, or sends bytes in chosen pieces.
"""

from __future__ import annotations

import socket
import struct
import threading
import time

TIMEOUT = 30.0


def read_message(file) -> list[bytes] | None:
    """One framed message from a binary file, or None once the peer closed
    (also in the middle of a message)."""
    fields = []
    while True:
        line = file.readline()
        if not line:
            return None
        if line == b"\n":
            return fields
        size = int(line)
        data = file.read(size + 1)
        if len(data) != size + 1:
            return None
        fields.append(data[:-1])


class Peer:
    """The server side of one accepted connection."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.sock.settimeout(TIMEOUT)
        self.file = sock.makefile("rb")

    def read_request(self) -> list[bytes] | None:
        """One framed request, or None when the client closed."""
        return read_message(self.file)

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def pause(self, seconds: float = 0.05) -> None:
        time.sleep(seconds)

    def reset(self) -> None:
        """Close with a TCP reset instead of an orderly shutdown."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close()

    def close(self) -> None:
        try:
            self.file.close()
            self.sock.close()
        except OSError:
            pass

    def wait_closed(self) -> None:
        """Block until the client closes its side."""
        try:
            while self.sock.recv(4096):
                pass
        except OSError:
            pass


class ScriptedServer:
    def __init__(self, handler) -> None:
        self.handler = handler
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.host, self.port = self.listener.getsockname()[:2]
        self.peers: list[Peer] = []
        self.requests: list[list[bytes]] = []
        self.errors: list[BaseException] = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.threads = [self.thread]
        self.thread.start()

    def _serve(self) -> None:
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            peer = Peer(sock)
            self.peers.append(peer)
            self.threads.append(threading.Thread(target=self._run, args=(peer,), daemon=True))
            self.threads[-1].start()

    def _run(self, peer: Peer) -> None:
        try:
            self.handler(peer, self)
        except Exception as error:  # reported by the test that owns the server
            self.errors.append(error)
        finally:
            peer.close()

    def close(self) -> None:
        # A shutdown wakes the threads blocked in accept or recv (a close alone
        # does not), so that none is left running: a thread still blocked at
        # exit holds objects the leak checker then reports (make sanitize).
        # The handlers then see their stream end and return; only after that
        # are the files closed: a handler between two reads would otherwise
        # read a closed file (ValueError) instead of the end of its stream.
        for sock in [self.listener, *(peer.sock for peer in self.peers)]:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.listener.close()
        for thread in self.threads:
            thread.join(TIMEOUT)
        for peer in self.peers:
            peer.close()
