"""A loopback key-value server that misbehaves when told to.

``FaultServer`` answers requests as the reference server does (its command
set: ping, echo, get, set, del, ...), one thread per connection, and can be
told to:

- give the next requests a fault (``inject``), each applied to the reply of
  one request, in the order the requests arrive:
  ``stall``        send the first ``cut`` bytes of the reply, then wait until
                   ``release()`` (or a kill) before sending the rest;
  ``close``        send ``cut`` bytes, then close the connection;
  ``reset``        send ``cut`` bytes, then close with a TCP reset (SO_LINGER 0);
  ``garbage``      send ``data`` (bytes outside the framing) instead of the reply;
  ``unsolicited``  send the reply, then ``data`` as a second reply nobody asked for;
  ``cut`` defaults to half the reply;
- send a reply nobody asked for to every idle connection (``push``);
- close every idle connection (``close_idle``);
- be killed (``kill``: listener and every connection closed) and restarted on
  the same port (``restart``).

``accepted`` counts the connections accepted so far, ``requests`` records
every request received. ``close()`` stops everything; errors raised in the
server's threads are kept in ``errors``.

The ``faults`` fixture (conftest.py) is a FaultServer holding ``KEY_VALUE``
under b"key".
"""

from __future__ import annotations

import collections
import socket
import struct
import threading
from dataclasses import dataclass

from nivra.server.commands import Session
from nivra.server.framing import encode_reply
from scripted_server import read_message

TIMEOUT = 30.0

FAULTS = ("stall", "close", "reset", "garbage", "unsolicited")
UNSOLICITED = encode_reply([b"ok", b"nobody asked for this"])

# Long enough that a fault can cut its reply in the middle.
KEY_VALUE = b"a value long enough to be cut"


@dataclass
class Fault:
    kind: str
    cut: int | None = None
    data: bytes = b""


class _Peer:
    """The server side of one accepted connection, served by its own thread."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.sock.settimeout(TIMEOUT)
        self.file = sock.makefile("rb")
        self.busy = False  # between a request and the end of its reply
        self.released = threading.Event()
        self.send_lock = threading.Lock()
        self.thread: threading.Thread | None = None

    def read_request(self) -> list[bytes] | None:
        """One framed request, or None once the client (or a hang-up) closed it."""
        return read_message(self.file)

    def send(self, data: bytes) -> None:
        with self.send_lock:
            self.sock.sendall(data)

    def finish(self, data: bytes) -> None:
        """Send the end of a reply; the connection is idle from then on (so
        that a client that has its reply finds it idle)."""
        with self.send_lock:
            self.busy = False
            self.sock.sendall(data)

    def hang_up(self) -> None:
        """Orderly close from another thread: wakes the serving thread, which
        then closes the socket (a close alone would not wake it)."""
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.released.set()


class FaultServer:
    def __init__(self, host: str = "127.0.0.1") -> None:
        self.host = host
        self.port = 0
        self.store: dict[bytes, bytes] = {}
        self.accepted = 0
        self.requests: list[list[bytes]] = []
        self.errors: list[BaseException] = []
        self._faults: collections.deque[Fault] = collections.deque()
        self._lock = threading.Lock()
        self._peers: set[_Peer] = set()
        self._listener: socket.socket | None = None
        self._accepting: threading.Thread | None = None
        self.restart()

    # ---- control ---------------------------------------------------------------------

    def inject(self, kind: str, cut: int | None = None, data: bytes | None = None, times: int = 1) -> None:
        """Give the next ``times`` requests the fault ``kind``."""
        assert kind in FAULTS, kind
        if data is None:
            data = UNSOLICITED if kind == "unsolicited" else b"nonsense\n"
        with self._lock:
            self._faults.extend(Fault(kind, cut, data) for _ in range(times))

    def release(self) -> None:
        """Let every stalled reply go on."""
        for peer in self._snapshot():
            if peer.busy:
                peer.released.set()

    def push(self, data: bytes = UNSOLICITED) -> int:
        """Send ``data`` to every idle connection; returns how many got it."""
        idle = [peer for peer in self._snapshot() if not peer.busy]
        for peer in idle:
            peer.send(data)
        return len(idle)

    def close_idle(self) -> int:
        """Close every idle connection (orderly); returns how many."""
        return self._hang_up([peer for peer in self._snapshot() if not peer.busy])

    def kill(self) -> None:
        """Stop listening and close every connection, as a dying server would."""
        listener, self._listener = self._listener, None
        if listener is not None:
            try:
                listener.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
            except OSError:
                pass
            listener.close()
            self._accepting.join(TIMEOUT)
            assert not self._accepting.is_alive()
        self._hang_up(self._snapshot())

    def restart(self) -> None:
        """Listen again (on the same port once it has one)."""
        assert self._listener is None
        self._listener = socket.create_server((self.host, self.port))  # SO_REUSEADDR on POSIX
        self.port = self._listener.getsockname()[1]
        self._accepting = threading.Thread(target=self._accept, args=(self._listener,), daemon=True)
        self._accepting.start()

    def close(self) -> None:
        self.kill()

    # ---- serving -----------------------------------------------------------------------

    def _snapshot(self) -> list[_Peer]:
        with self._lock:
            return list(self._peers)

    def _hang_up(self, peers: list[_Peer]) -> int:
        for peer in peers:
            peer.hang_up()
        for peer in peers:
            peer.thread.join(TIMEOUT)
            assert not peer.thread.is_alive()
        return len(peers)

    def _accept(self, listener: socket.socket) -> None:
        while True:
            try:
                sock, _ = listener.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            peer = _Peer(sock)
            peer.thread = threading.Thread(target=self._serve, args=(peer,), daemon=True)
            with self._lock:
                self.accepted += 1
                self._peers.add(peer)
            peer.thread.start()

    def _serve(self, peer: _Peer) -> None:
        session = Session(self.store)
        try:
            while True:
                request = peer.read_request()
                if request is None:
                    return
                with self._lock:
                    self.requests.append(request)
                    fault = self._faults.popleft() if self._faults else None
                    peer.busy = True
                    if fault is not None and fault.kind == "stall":
                        # Before the request is seen: a release() that follows
                        # it lets this reply go on, however soon it comes.
                        peer.released.clear()
                if not self._answer(peer, encode_reply(session.execute(request)), fault):
                    return
        except OSError:
            return  # the client went away, or a hang-up closed the socket under us
        except Exception as error:  # reported by the test that owns the server
            self.errors.append(error)
        finally:
            with self._lock:
                self._peers.discard(peer)
            peer.file.close()
            peer.sock.close()

    def _answer(self, peer: _Peer, reply: bytes, fault: Fault | None) -> bool:
        """Send one reply, with its fault; False when the connection is gone."""
        if fault is None:
            peer.finish(reply)
            return True
        cut = len(reply) // 2 if fault.cut is None else fault.cut
        if fault.kind == "garbage":
            peer.finish(fault.data)
        elif fault.kind == "unsolicited":
            peer.finish(reply + fault.data)
        elif fault.kind == "stall":
            peer.send(reply[:cut])
            peer.released.wait()
            peer.finish(reply[cut:])
        else:
            peer.send(reply[:cut])
            if fault.kind == "reset":
                peer.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                peer.sock.shutdown(socket.SHUT_RDWR)
            return False
        return True
