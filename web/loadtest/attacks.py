#!/usr/bin/env python3
"""Resource attacks against a real zel3core on loopback, bounded in count and time.

    web/loadtest/attacks.py [--build BUILD_DIR] [--seconds N] [ATTACK...]

Starts build/bin/zel3core on a fresh data folder (made by build/bin/zel3db),
runs each attack for at most N seconds (default 25) and, while it runs,
sends a plain GET /user once every 0.5 s on a new connection. For every
attack it prints the slowest of those answers (the service is expected to
answer each within 1 s), how many got no answer, and the service's resident
memory at the peak and after the attack.

Attacks (all by default):
  slow-bodies   600 clients announce a 1000-byte body and send one byte every 20 s
  big-bodies    200 clients announce a body just under 16 MiB and send it slowly
  many-bodies   64 requests with a body just under 16 MiB, one after the other
  websockets    530 WebSocket clients that stay connected
  headers       requests with two Host or two Origin headers or a transfer coding
                other than chunked, each answered 400 (501 for an unknown coding)
                and the connection closed, sent over and over
Only 127.0.0.1 is ever contacted.
"""
import argparse
import asyncio
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

BIG = 16 * 1024 * 1024 - 1


def resident_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return 0.0


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


async def plain_get(port, timeout=5.0):
    """Seconds until a GET /user is answered (its status line read), or None."""
    start = time.monotonic()
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), timeout)
        writer.write(b"GET /user HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        await writer.drain()
        line = await asyncio.wait_for(reader.readline(), timeout)
        writer.close()
        if not line.startswith(b"HTTP/1.1"):
            return None
        return time.monotonic() - start
    except (OSError, asyncio.TimeoutError):
        return None


async def hold(port, head, body_pace=None, stop=None):
    """One attacking connection: sends `head`, then `body_pace` pieces (bytes, pause) until stopped."""
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
    except OSError:
        return "refused"
    try:
        writer.write(head)
        await writer.drain()
        if body_pace is not None:
            piece, pause, total = body_pace
            sent = 0
            while sent < total and not stop.is_set():
                n = min(len(piece), total - sent)
                writer.write(piece[:n])
                await writer.drain()
                sent += n
                try:
                    await asyncio.wait_for(stop.wait(), pause)
                except asyncio.TimeoutError:
                    pass
        else:
            await stop.wait()
        return "held"
    except (OSError, ConnectionError):
        return "closed"
    finally:
        writer.close()


async def websocket_client(port, stop):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
    except OSError:
        return "refused"
    try:
        writer.write(b"GET /sock HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                     b"Origin: file://\r\n\r\n")
        await writer.drain()
        line = await asyncio.wait_for(reader.readline(), 10)
        if b" 101 " not in line:
            return "refused " + line.decode(errors="replace").strip()
        # Keep reading (heartbeats) until the run ends.
        while not stop.is_set():
            try:
                data = await asyncio.wait_for(reader.read(4096), 0.5)
                if not data:
                    return "closed"
            except asyncio.TimeoutError:
                pass
        return "held"
    except (OSError, ConnectionError, asyncio.TimeoutError):
        return "closed"
    finally:
        writer.close()


async def many_bodies(port, stop, count=64):
    body = b"m" * BIG
    done = 0
    for _ in range(count):
        if stop.is_set():
            break
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(b"POST /user HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: "
                         + str(BIG).encode() + b"\r\n\r\n")
            writer.write(body)
            await writer.drain()
            await asyncio.wait_for(reader.read(), 30)
            writer.close()
            done += 1
        except (OSError, ConnectionError, asyncio.TimeoutError):
            pass
    return [f"{done} sent"]


CHUNKED_BODY = b"\r\n5\r\nhello\r\n0\r\n\r\n"
# (name, raw request, the status it must get)
HEADER_CASES = [
    ("two-hosts", b"GET /user HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", 400),
    ("two-hosts-other-last", b"GET /user HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400),
    ("two-hosts-other-first", b"GET /user HTTP/1.1\r\nHost: evil.example\r\nHost: 127.0.0.1\r\n\r\n", 400),
    ("two-origins", b"GET /user HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: file://\r\n"
                    b"Origin: http://evil.example\r\n\r\n", 400),
    ("gzip-chunked", b"POST /user HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n"
                     + CHUNKED_BODY, 501),
    ("gzip-then-chunked-lines", b"POST /user HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n"
                                b"Transfer-Encoding: chunked\r\n" + CHUNKED_BODY, 501),
    ("chunked-twice", b"POST /user HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, chunked\r\n"
                      + CHUNKED_BODY, 400),
    ("empty-coding", b"POST /user HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: , chunked\r\n"
                     + CHUNKED_BODY, 400),
]


async def header_case(port, raw, timeout=5.0):
    """The status of the answer to one raw request and whether the connection then closed."""
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), timeout)
    except (OSError, asyncio.TimeoutError):
        return None, False
    try:
        writer.write(raw)
        await writer.drain()
        answer = await asyncio.wait_for(reader.read(), timeout)  # until the service closes
        parts = answer.split(b" ", 2)
        status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None
        return status, True
    except (OSError, ConnectionError, asyncio.TimeoutError, ValueError):
        return None, False
    finally:
        writer.close()


async def header_cases(port, stop):
    """Every header case, round after round until stopped; one outcome per case and answer."""
    outcomes = []
    while not stop.is_set():
        for name, raw, want in HEADER_CASES:
            status, closed = await header_case(port, raw)
            ok = status == want and closed
            outcomes.append("ok" if ok else f"WRONG {name}: {status} (want {want}), closed {closed}")
        await asyncio.sleep(0.05)
    return outcomes


async def run_attack(name, port, pid, seconds):
    stop = asyncio.Event()
    if name == "slow-bodies":
        head = b"POST /user HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n"
        tasks = [asyncio.create_task(hold(port, head, (b"x", 20.0, 1000), stop)) for _ in range(600)]
    elif name == "big-bodies":
        head = (b"POST /user HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + str(BIG).encode() + b"\r\n\r\n")
        tasks = [asyncio.create_task(hold(port, head, (b"b" * (1 << 20), 1.0, BIG), stop)) for _ in range(200)]
    elif name == "many-bodies":
        tasks = [asyncio.create_task(many_bodies(port, stop))]
    elif name == "websockets":
        tasks = [asyncio.create_task(websocket_client(port, stop)) for _ in range(530)]
    elif name == "headers":
        tasks = [asyncio.create_task(header_cases(port, stop))]
    else:
        raise SystemExit(f"unknown attack {name}")

    await asyncio.sleep(2)  # let the attack take hold
    latencies, unanswered, peak = [], 0, resident_mb(pid)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if name == "many-bodies" and tasks[0].done():
            break
        t = await plain_get(port)
        if t is None:
            unanswered += 1
        else:
            latencies.append(t)
        peak = max(peak, resident_mb(pid))
        await asyncio.sleep(0.5)
    stop.set()
    outcomes = await asyncio.gather(*tasks)
    if name in ("many-bodies", "headers"):
        outcomes = outcomes[0]
    await asyncio.sleep(2)
    after = resident_mb(pid)
    summary = {}
    for o in outcomes:
        summary[o] = summary.get(o, 0) + 1
    worst = max(latencies) if latencies else float("nan")
    print(f"{name:12} GETs answered {len(latencies):3} (none lost: {unanswered == 0}), slowest {worst * 1000:7.1f} ms, "
          f"resident peak {peak:7.1f} MB, after {after:7.1f} MB; attackers: {summary}", flush=True)
    wrong = [o for o in outcomes if o.startswith("WRONG")]
    return unanswered == 0 and latencies and worst < 1.0 and not wrong


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=float, default=25)
    parser.add_argument("attacks", nargs="*",
                        default=["slow-bodies", "big-bodies", "many-bodies", "websockets", "headers"])
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix="zel3core-attacks.")
    data, lib = os.path.join(root, "data"), os.path.join(root, "lib")
    os.makedirs(data)
    os.makedirs(lib)
    subprocess.run([os.path.join(args.build, "bin", "zel3db"), "data-folder", data], check=True,
                   stdout=subprocess.DEVNULL)
    port = free_port()
    env = dict(os.environ, APP_DATA_PATH=data, APP_INSTALL_PATH=root, APP_LIB_PATH=lib,
               WEB_SERVER_ADDRESS=f"127.0.0.1:{port}")
    log = open(os.path.join(root, "service.log"), "w")
    service = subprocess.Popen([os.path.join(args.build, "bin", "zel3core")], env=env, stdout=log, stderr=log)
    ok = True
    try:
        for _ in range(100):
            if asyncio.run(plain_get(port, 0.5)) is not None:
                break
            time.sleep(0.1)
        else:
            raise SystemExit("the service did not start; see " + log.name)
        for name in args.attacks:
            ok = asyncio.run(run_attack(name, port, service.pid, args.seconds)) and ok
    finally:
        service.send_signal(signal.SIGINT)
        try:
            service.wait(10)
        except subprocess.TimeoutExpired:
            service.kill()
            service.wait()
        shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
