#!/usr/bin/python3
"""Two relays behind HAProxy with the repository's configuration (tools/relay/haproxy.cfg).

   relay_haproxy_test.py RELAY_BINARY HAPROXY_BINARY HAPROXY_CONFIG

Runs in a private network namespace of its own (as root; otherwise it skips with status 77), so
every address is a loopback one there. First 200 sessions of raw WebSocket pairs, every message
delivered in order; then a host that reconnects like the program's: its relay is killed, it comes
back through the other and serves a new viewer; the killed relay is started again, and a newer
viewer is still served. Every wait is bounded; the whole run ends itself after RUN_LIMIT seconds.
"""
import asyncio
import ctypes
import os
import signal
import subprocess
import sys
import tempfile

import websockets

SESSIONS = 200
MESSAGES = 20  # each way, per session
AT_ONCE = 50  # sessions open at the same time
FRONT = "127.0.0.1:8765"
RELAYS = {"relay1": "127.0.0.1:8766", "relay2": "127.0.0.1:8767"}
HOST_PATH = "/ws/777777"
RUN_LIMIT = 240
WAIT = 20  # seconds for any one event


def die_with_parent():
    # The children end with this test, however it ends.
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Relay:
    def __init__(self, binary, address):
        self.binary = binary
        self.address = address
        self.proc = None

    async def start(self):
        self.proc = await asyncio.create_subprocess_exec(
            self.binary, "--listen", self.address, stdout=asyncio.subprocess.PIPE,
            preexec_fn=die_with_parent)
        line = await asyncio.wait_for(self.proc.stdout.readline(), WAIT)
        assert line.decode().startswith("quillbeam-relay listening on"), line
        # Whatever else it prints is read, so it never blocks on a full pipe.
        self.drain = asyncio.ensure_future(self.proc.stdout.read())

    async def kill(self):
        self.proc.kill()
        await self.proc.wait()


class HAProxy:
    def __init__(self, binary, config, scratch):
        self.socket = os.path.join(scratch, "admin.sock")
        extra = os.path.join(scratch, "admin.cfg")
        with open(extra, "w") as f:
            f.write(f"global\n  stats socket {self.socket} level admin\n")
        env = dict(os.environ, QB_LISTEN=FRONT, QB_RELAY1=RELAYS["relay1"],
                   QB_RELAY2=RELAYS["relay2"])
        self.proc = subprocess.Popen([binary, "-db", "-f", config, "-f", extra], env=env,
                                     preexec_fn=die_with_parent)

    async def command(self, line):
        reader, writer = await asyncio.open_unix_connection(self.socket)
        writer.write(line.encode() + b"\n")
        answer = await reader.read()
        writer.close()
        return answer.decode()

    async def states(self):
        lines = (await self.command("show stat")).splitlines()
        head = lines[0].lstrip("# ").split(",")
        rows = [dict(zip(head, row.split(","))) for row in lines[1:] if row]
        return {r["svname"]: r["status"] for r in rows if r["pxname"] == "relays"}

    async def relay_of(self, path):
        # "0x...: key=/ws/777777 use=0 exp=... server_id=1 server_key=relay1"
        for line in (await self.command("show table relays")).splitlines():
            fields = dict(f.split("=", 1) for f in line.split()[1:] if "=" in f)
            if fields.get("key") == path:
                return fields.get("server_key")
        return None

    async def until(self, what, check):
        # HAProxy gives no notice of its checks; its state is read until it holds, within WAIT.
        loop = asyncio.get_running_loop()
        deadline = loop.time() + WAIT
        while True:
            try:
                if await check():
                    return
            except (OSError, IndexError):
                pass  # the socket is not there yet
            if loop.time() > deadline:
                raise AssertionError(f"HAProxy: {what} not seen within {WAIT} s")
            await asyncio.sleep(0.05)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(WAIT)


def url(path):
    return f"ws://{FRONT}{path}"


async def one_session(n, gate):
    path = f"/ws/{100000 + n}"
    async with gate:
        async with websockets.connect(url(path)) as host, websockets.connect(url(path)) as viewer:
            async def send(ws, tag):
                for i in range(MESSAGES):
                    await ws.send(f"{tag} {n} {i}")

            async def expect(ws, tag):
                for i in range(MESSAGES):
                    got = await asyncio.wait_for(ws.recv(), WAIT)
                    assert got == f"{tag} {n} {i}", f"{path}: {got!r}, expected {tag} {n} {i}"

            await asyncio.gather(send(host, "h"), send(viewer, "v"), expect(viewer, "h"),
                                 expect(host, "v"))


class ReconnectingHost:
    """Answers each "offer N" with "answer N"; when its connection ends it connects again, as the
    program's host does after losing its relay."""

    def __init__(self):
        self.connections = 0
        self.changed = asyncio.Condition()
        self.task = asyncio.ensure_future(self.run())

    async def run(self):
        while True:
            try:
                async with websockets.connect(url(HOST_PATH)) as ws:
                    async with self.changed:
                        self.connections += 1
                        self.changed.notify_all()
                    async for message in ws:
                        kind, n = message.split()
                        if kind == "offer":
                            await ws.send(f"answer {n}")
            except (OSError, websockets.exceptions.WebSocketException):
                pass
            # Back off a little before the next try, as the program does.
            await asyncio.sleep(0.1)

    async def wait_for_connection(self, count):
        async with self.changed:
            await asyncio.wait_for(self.changed.wait_for(lambda: self.connections >= count), WAIT)


async def viewer_served(n):
    loop = asyncio.get_running_loop()
    deadline = loop.time() + WAIT
    while True:
        try:
            async with websockets.connect(url(HOST_PATH)) as ws:
                await ws.send(f"offer {n}")
                answer = await asyncio.wait_for(ws.recv(), WAIT)
                assert answer == f"answer {n}", answer
                return
        except websockets.exceptions.InvalidStatusCode as e:
            # 409 while the relay has not yet seen the previous viewer leave.
            if e.status_code != 409 or loop.time() > deadline:
                raise
        await asyncio.sleep(0.05)


async def main(relay_binary, haproxy_binary, config, scratch):
    relays = {name: Relay(relay_binary, address) for name, address in RELAYS.items()}
    for r in relays.values():
        await r.start()
    proxy = HAProxy(haproxy_binary, config, scratch)
    try:
        async def all_up():
            return set((await proxy.states()).values()) == {"UP"}

        await proxy.until("both relays up", all_up)

        gate = asyncio.Semaphore(AT_ONCE)
        await asyncio.gather(*(one_session(n, gate) for n in range(SESSIONS)))
        table = await proxy.command("show table relays")
        for name in RELAYS:
            assert f"server_key={name}" in table, f"no session went to {name}"
        print(f"{SESSIONS} sessions through HAProxy, {MESSAGES} messages each way, all in order")

        host = ReconnectingHost()
        await host.wait_for_connection(1)
        await viewer_served(1)
        first = await proxy.relay_of(HOST_PATH)
        assert first in RELAYS, f"no table entry for {HOST_PATH}"
        other = next(name for name in RELAYS if name != first)

        await relays[first].kill()
        await host.wait_for_connection(2)
        await viewer_served(2)
        print(f"{first} killed: the host came back through {other} and served a new viewer")

        await relays[first].start()

        async def back_up():
            return (await proxy.states())[first] == "UP"

        await proxy.until(f"{first} up again", back_up)
        await viewer_served(3)
        assert await proxy.relay_of(HOST_PATH) == other
        print(f"{first} back: a newer viewer still reached the host through {other}")
        host.task.cancel()
    finally:
        proxy.stop()
        for r in relays.values():
            if r.proc and r.proc.returncode is None:
                await r.kill()


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("skipped: a private network namespace needs root")
        sys.exit(77)
    if os.environ.get("QB_HAPROXY_NETNS") != "1":
        os.execvpe("unshare", ["unshare", "-n", sys.executable, *sys.argv],
                   dict(os.environ, QB_HAPROXY_NETNS="1"))
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with tempfile.TemporaryDirectory() as scratch:
        asyncio.run(asyncio.wait_for(main(*sys.argv[1:4], scratch), RUN_LIMIT))
