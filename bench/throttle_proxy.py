#!/usr/bin/python3
"""A TCP forward on the loopback that carries at most RATE bytes per second
from the server to the client, over all its connections together, as a
tunnel of limited bandwidth does (the requests go through unlimited: they are
small). For the benchmark of tarvic view through such a link; nothing of it
is part of the command.

  bench/throttle_proxy.py TARGET_PORT [--port N] [--rate MB/s]   (default 20 MB/s)

prints the port it listens on and forwards until interrupted. From Python:
start(target_port, rate) runs it on a thread of its own and returns the port.
"""

import argparse
import asyncio
import threading
import time


class Link:
    """The bandwidth shared by every connection: each chunk waits until the
    link would have carried the chunks before it and itself."""

    def __init__(self, rate):
        self.rate = rate
        self.free_at = time.monotonic()

    async def carry(self, size):
        now = time.monotonic()
        self.free_at = max(self.free_at, now) + size / self.rate
        if self.free_at > now:
            await asyncio.sleep(self.free_at - now)


async def pipe(reader, writer, link=None):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            if link is not None:
                await link.carry(len(data))
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        writer.close()


async def serve(target_port, rate, port=0):
    link = Link(rate)

    async def forward(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pipe(client_reader, server_writer), pipe(server_reader, client_writer, link))

    return await asyncio.start_server(forward, "127.0.0.1", port)


def start(target_port, rate):
    """Runs the forward on a daemon thread; returns the port it listens on."""
    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(serve(target_port, rate))
    threading.Thread(target=loop.run_forever, daemon=True).start()
    return server.sockets[0].getsockname()[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("target_port", type=int)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--rate", type=float, default=20, help="MB/s from the server to the client (default 20)")
    args = parser.parse_args()
    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(serve(args.target_port, args.rate * 1e6, args.port))
    print(server.sockets[0].getsockname()[1], flush=True)
    try:
        loop.run_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
