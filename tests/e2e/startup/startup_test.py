#!/usr/bin/env python3
"""The gateway started before the host (as scripts/run does) waits for it.

While the host is still starting, the gateway's terminal says that it waits
and a page hears no state (it shows that it is connecting), never "cannot
reach the quarantine service"; once the host serves, the page hears that it
is connected. A host that goes away later, or that does not come within the
start wait, is reported unreachable as before.
"""
import argparse
import base64
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None


class PageSocket:
    """The page's WebSocket to the gateway, reading the text messages it gets."""

    def __init__(self, port, token):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        request = (f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                   f"Sec-WebSocket-Protocol: quarantine-web, quarantine-web.token.{token}\r\n"
                   f"Origin: http://127.0.0.1:{port}\r\n\r\n")
        self.sock.sendall(request.encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise AssertionError("the gateway closed the WebSocket handshake")
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101"):
            raise AssertionError("no WebSocket: " + head.decode(errors="replace"))

    def close(self):
        self.sock.close()

    def _take(self, count, deadline):
        while len(self.buffer) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise TimeoutError
            if not chunk:
                raise AssertionError("the gateway closed the WebSocket")
            self.buffer += chunk
        taken, self.buffer = self.buffer[:count], self.buffer[count:]
        return taken

    def message(self, seconds):
        """The next text message as JSON, or None when none came in time."""
        deadline = time.monotonic() + seconds
        try:
            while True:
                first, second = self._take(2, deadline)
                length = second & 0x7F
                if length == 126:
                    length = struct.unpack(">H", self._take(2, deadline))[0]
                elif length == 127:
                    length = struct.unpack(">Q", self._take(8, deadline))[0]
                payload = self._take(length, deadline)
                if first & 0x0F == 1:
                    return json.loads(payload)
        except TimeoutError:
            return None

    def host_state(self, seconds):
        """The payload of the next gateway.host message, or None."""
        deadline = time.monotonic() + seconds
        while True:
            message = self.message(max(0.0, deadline - time.monotonic()))
            if message is None:
                return None
            if message.get("type") == "gateway" and message.get("name") == "gateway.host":
                return message["payload"]


class AGatewayStartedBeforeItsHost(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        base = self.folder.name
        self.socket_path = os.path.join(base, "run", "bus.sock")
        self.settings = os.path.join(base, "corvisk.json")
        with open(self.settings, "w", encoding="utf-8") as f:
            json.dump({"dataDirectory": base, "quarantineDirectory": os.path.join(base, "q"),
                       "socketPath": self.socket_path, "scan": {"testSignatureOnly": True}}, f)
        self.url_file = os.path.join(base, "quarantine-web.url")
        self.gateway_out = os.path.join(base, "gateway.out")
        self.processes = []

    def tearDown(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(20)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.folder.cleanup()

    def start_gateway(self, *extra):
        out = open(self.gateway_out, "w", encoding="utf-8")
        self.processes.append(subprocess.Popen(
            [ARGS.quarantine_web, "--settings", self.settings, "--listen", "0", "--url-file", self.url_file, *extra],
            stdout=out, stderr=subprocess.STDOUT))
        out.close()
        deadline = time.monotonic() + 20
        while not (os.path.exists(self.url_file) and os.path.getsize(self.url_file) > 0):
            self.assertIsNone(self.processes[-1].poll(), self.gateway_said())
            self.assertLess(time.monotonic(), deadline, "no address within 20 s: " + self.gateway_said())
            time.sleep(0.05)
        with open(self.url_file, encoding="utf-8") as f:
            match = re.match(r"http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]+)", f.read())
        self.assertTrue(match)
        return PageSocket(int(match.group(1)), match.group(2))

    def start_host(self):
        host = subprocess.Popen([ARGS.bus_host, "--settings", self.settings], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.processes.insert(0, host)
        return host

    def gateway_said(self):
        with open(self.gateway_out, encoding="utf-8") as f:
            return f.read()

    def await_gateway_says(self, text, seconds=15):
        deadline = time.monotonic() + seconds
        while text not in self.gateway_said():
            self.assertLess(time.monotonic(), deadline, f"the gateway did not say {text!r}: {self.gateway_said()}")
            time.sleep(0.05)

    def test_waits_for_the_host_then_says_it_is_connected_and_reports_a_later_loss(self):
        page = self.start_gateway()
        self.await_gateway_says("waiting for the quarantine service at " + self.socket_path + " to start")
        # Some reconnection attempts go by: none of them reaches the page.
        self.assertIsNone(page.host_state(2.5))

        host = self.start_host()
        state = page.host_state(20)
        self.assertIsNotNone(state, self.gateway_said())
        self.assertEqual(state["connected"], True, state)
        self.assertNotIn("cannot reach", self.gateway_said())

        host.send_signal(signal.SIGTERM)
        self.assertEqual(host.wait(20), 0)
        state = page.host_state(20)
        self.assertIsNotNone(state, self.gateway_said())
        self.assertEqual(state["connected"], False, state)
        self.await_gateway_says("trying again")
        page.close()

    def test_reports_a_host_that_does_not_come_within_the_start_wait(self):
        page = self.start_gateway("--start-wait", "1")
        state = page.host_state(15)
        self.assertIsNotNone(state, self.gateway_said())
        self.assertEqual(state["connected"], False, state)
        self.assertIn("cannot reach the quarantine service", state["message"])
        self.await_gateway_says("cannot reach the quarantine service at " + self.socket_path)
        # A page that comes later hears the state at once.
        later = PageSocket(*self.address())
        self.assertEqual(later.host_state(5)["connected"], False)
        page.close()
        later.close()

    def address(self):
        with open(self.url_file, encoding="utf-8") as f:
            match = re.match(r"http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]+)", f.read())
        return int(match.group(1)), match.group(2)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bus-host", required=True)
    parser.add_argument("--quarantine-web", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
