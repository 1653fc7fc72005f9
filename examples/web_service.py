"""A small web service on aiohttp with one shared nivra Client.

Endpoints:

``GET /items/{id}``
    Cache-aside: the item from the cache, or loaded from its source (a slow
    function here, a database in real life), stored in the cache and
    returned. The ``X-Cache`` header says ``hit`` or ``miss``.
``POST /counters/{name}``
    Adds one to a counter and returns its new value.
``GET /items?ids=1,2,3``
    A bulk read: every item of the list in one ``multi_get``; the items not
    cached are loaded and stored with one ``multi_set``.

Every call to the cache runs under a per-request time limit: a slow or
unreachable cache gives ``503`` for that request only, and the service goes
on. The Client is made when the application starts and closed when it stops.

Run it against a reference server (``python -m nivra.server`` in another
terminal)::

    python examples/web_service.py --url nivra://127.0.0.1:7036 --port 8080
    curl http://127.0.0.1:8080/items/7
"""

from __future__ import annotations

import argparse
import asyncio
import json
from collections.abc import AsyncIterator, Awaitable, Callable, Sequence

from aiohttp import web

import nivra

# How long one request may wait for the cache, in seconds.
CACHE_TIMEOUT = 0.5

CLIENT = web.AppKey("client", nivra.Client)


async def load_item(item_id: int) -> dict[str, object]:
    """The slow source of truth (a database query in real life)."""
    await asyncio.sleep(0.01)
    return {"id": item_id, "name": f"item {item_id}", "price": item_id * 100}


def item_id(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise web.HTTPBadRequest(text=f"not an item id: {text!r}") from None


async def get_item(request: web.Request) -> web.Response:
    client = request.app[CLIENT]
    number = item_id(request.match_info["id"])
    key = f"item:{number}"
    async with asyncio.timeout(CACHE_TIMEOUT):
        cached = await client.get(key)
    if cached is not None:
        return web.Response(body=cached, content_type="application/json", headers={"X-Cache": "hit"})
    body = json.dumps(await load_item(number))
    async with asyncio.timeout(CACHE_TIMEOUT):
        await client.set(key, body)
    return web.Response(text=body, content_type="application/json", headers={"X-Cache": "miss"})


async def get_items(request: web.Request) -> web.Response:
    client = request.app[CLIENT]
    numbers = [item_id(text) for text in request.query.get("ids", "").split(",") if text]
    keys = [f"item:{number}" for number in numbers]
    async with asyncio.timeout(CACHE_TIMEOUT):
        cached = await client.multi_get(keys)
    missing = [number for number, value in zip(numbers, cached) if value is None]
    loaded = await asyncio.gather(*(load_item(number) for number in missing))
    fresh = {f"item:{item['id']}": json.dumps(item) for item in loaded}
    if fresh:
        async with asyncio.timeout(CACHE_TIMEOUT):
            await client.multi_set({key: value for key, value in fresh.items()})
    items = [json.loads(value if value is not None else fresh[key]) for key, value in zip(keys, cached)]
    return web.json_response({"items": items, "cached": len(numbers) - len(missing)})


async def add_to_counter(request: web.Request) -> web.Response:
    client = request.app[CLIENT]
    async with asyncio.timeout(CACHE_TIMEOUT):
        value = await client.incr(f"counter:{request.match_info['name']}")
    return web.json_response({"value": value})


@web.middleware
async def cache_failures(
    request: web.Request, handler: Callable[[web.Request], Awaitable[web.StreamResponse]]
) -> web.StreamResponse:
    """A cache that is slow or down fails this request with 503, not the service."""
    try:
        return await handler(request)
    except (TimeoutError, nivra.ConnectionError) as error:
        raise web.HTTPServiceUnavailable(text=f"cache unavailable: {error}") from None


def make_app(url: str, **client_options: object) -> web.Application:
    """The application, with a Client of url made on startup and closed on shutdown."""

    async def cache_client(app: web.Application) -> AsyncIterator[None]:
        client = nivra.Client.from_url(url, command_timeout=5.0, **client_options)
        app[CLIENT] = client
        try:
            await client.ping()  # fail at startup, not at the first request
            yield
        finally:
            await client.close()

    app = web.Application(middlewares=[cache_failures])
    app.cleanup_ctx.append(cache_client)
    app.router.add_get("/items/{id}", get_item)
    app.router.add_get("/items", get_items)
    app.router.add_post("/counters/{name}", add_to_counter)
    return app


def main(argv: Sequence[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="A web service with a nivra cache.")
    parser.add_argument("--url", default="nivra://127.0.0.1:7036", help="the cache's URL")
    parser.add_argument("--host", default="127.0.0.1", help="address to serve on")
    parser.add_argument("--port", type=int, default=8080, help="port to serve on")
    options = parser.parse_args(argv)
    web.run_app(make_app(options.url), host=options.host, port=options.port)


if __name__ == "__main__":
    main()
